/*
 * Carries one page call from its raw input to a command and guarantees an answer. always_answered
 * puts the sink behind a shared AnswerGuard whose destructor rejects when nothing answered.
 * run_page_call fills a CommandCall, reads the body into bytes or parsed JSON, consults
 * check_command, then hands the call to dispatch_command. Every rejection and every exception goes
 * back through the same reply.
 */
#include "shell/page_call.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "json/record.hpp"

namespace selka::shell {

namespace {

// Quotes the text as a compact JSON string; invalid UTF-8 is replaced instead of throwing.
std::string json_text(std::string_view text) {
  return json::Value(std::string(text)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Dropped with the last copy of the reply; answers for a command that did not.
class AnswerGuard {
 public:
  explicit AnswerGuard(Reply::Sink sink) : sink_(std::move(sink)) {}
  AnswerGuard(const AnswerGuard&) = delete;
  AnswerGuard& operator=(const AnswerGuard&) = delete;
  ~AnswerGuard() {
    // exchange lets only the first of answer or destruction reach the sink, so a later answer is
    // dropped.
    if (!done_.exchange(true)) sink_(false, json_text(kNoAnswerError));
  }
  void answer(bool ok, std::string payload_json) {
    if (!done_.exchange(true)) sink_(ok, std::move(payload_json));
  }

 private:
  Reply::Sink sink_;
  std::atomic<bool> done_{false};
};

}  // namespace

Reply always_answered(Reply::Sink sink) {
  auto guard = std::make_shared<AnswerGuard>(std::move(sink));
  // Every copy of the Reply shares one guard, so the fallback rejection fires only when the last
  // copy is destroyed.
  return Reply([guard](bool ok, std::string payload_json) { guard->answer(ok, std::move(payload_json)); });
}

std::optional<std::string> read_body(const PageCallInput& input, CommandCall& call) {
  const std::string_view body = input.body;
  // The size is checked on the raw body before any parsing: 8388608 bytes pass, 8388609 are
  // refused.
  if (body.size() > kMaxBodyBytes)
    return fmt::format("the arguments of command `{}` are too large: {} bytes, at most {} bytes are accepted",
                       input.command, body.size(), kMaxBodyBytes);
  switch (input.kind) {
    case BodyKind::Bytes:
      // The bytes are copied because body is a view that is valid only while the pipeline runs.
      call.bytes.emplace(reinterpret_cast<const std::uint8_t*>(body.data()),
                         reinterpret_cast<const std::uint8_t*>(body.data()) + body.size());
      return std::nullopt;
    case BodyKind::Json: {
      auto parsed = json::parse(body);
      if (!parsed) return fmt::format("invalid JSON in the arguments of command `{}`: {}", input.command, parsed.error());
      // The arguments are held as shared const, so copies of the call share one parsed document.
      call.args = std::make_shared<const json::Value>(std::move(*parsed));
      return std::nullopt;
    }
    // Unknown kinds, and any value outside the enum, fall through to the error below.
    case BodyKind::Unknown: break;
  }
  return fmt::format("invalid arguments for command `{}`: unknown body kind", input.command);
}

void run_page_call(const AppDefinition& def, std::shared_ptr<ShellCore> app, const PageCallInput& input,
                   Reply reply) {
  CommandCall call;
  call.command = input.command;
  call.window_label = input.window_label;
  // An empty webview label falls back to the window label.
  call.webview_label = input.webview_label.empty() ? input.window_label : input.webview_label;
  call.origin = input.origin;
  // The call gets a copy of reply, so reply here can still reject after the call is moved into
  // dispatch.
  call.reply = reply;
  call.app = std::move(app);
  try {
    // The body is read before the check so that the check sees the call as
    // it is, but a refusal wins over any complaint about the body.
    std::optional<std::string> body_error = read_body(input, call);
    if (def.check_command) {
      if (auto refusal = def.check_command(call)) {
        reply.reject(*refusal);
        return;
      }
    }
    if (body_error) {
      reply.reject(*body_error);
      return;
    }
    // A missing dispatcher and a dispatcher returning false both count as an unknown command.
    if (!def.dispatch_command || !def.dispatch_command(std::move(call)))
      reply.reject(fmt::format("Command {} not found", input.command));
  } catch (const std::exception& e) {
    reply.reject(fmt::format("command `{}` failed: {}", input.command, e.what()));
  } catch (...) {
    reply.reject(fmt::format("command `{}` failed", input.command));
  }
}

}  // namespace selka::shell
