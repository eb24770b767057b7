#include "mcp/dispatch.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/access.hpp"
#include "config/configuration.hpp"
#include "json/record.hpp"
#include "mcp/commands.hpp"
#include "mcp/guards.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "util/url.hpp"

namespace selka::mcp {

namespace {

namespace asio = boost::asio;

using AnswerSender = runtime::OneshotSender<BridgeAnswer>;

// The command through which the page answers: a page that may call it is a
// page that may hear of tool calls.
constexpr std::string_view ANSWER_COMMAND = "mcp_response";

BridgeAnswer bridge_error(std::string_view text) { return {json::Value(std::string(text)), true}; }

enum class Ending { Answered, Stopped, TimedOut };

struct WaitOutcome {
  Ending ending = Ending::Stopped;
  std::optional<BridgeAnswer> answer;
};

// One call's wait for the page. The answer, a stop and the deadline race to
// end it; the first to decide wins and later ones are ignored.
class PageWait {
 public:
  explicit PageWait(std::move_only_function<void(WaitOutcome)> complete) : complete_(std::move(complete)) {}

  // The deadline is armed under the lock so that a timer firing at once
  // cannot decide before its id is known.
  void arm_deadline(runtime::Clock& clock, runtime::Duration limit, std::move_only_function<void()> on_deadline) {
    std::lock_guard lock(m_);
    timer_ = clock.call_after(limit, std::move(on_deadline));
  }

  runtime::TimerId timer() {
    std::lock_guard lock(m_);
    return timer_;
  }

  void decide(WaitOutcome outcome) {
    std::move_only_function<void(WaitOutcome)> complete;
    {
      std::lock_guard lock(m_);
      if (decided_) return;
      decided_ = true;
      complete = std::move(complete_);
    }
    complete(std::move(outcome));
  }

 private:
  std::mutex m_;
  bool decided_ = false;
  runtime::TimerId timer_ = 0;
  std::move_only_function<void(WaitOutcome)> complete_;
};

std::optional<AnswerSender> take_pending(McpState& state, std::uint64_t id, bool* poisoned = nullptr) {
  auto pending = state.pending.lock();
  if (poisoned) *poisoned = pending.poisoned();
  if (pending.poisoned()) return std::nullopt;
  auto node = pending->extract(id);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

asio::awaitable<WaitOutcome> await_answer(std::shared_ptr<McpState> state, std::uint64_t id,
                                          runtime::OneshotReceiver<BridgeAnswer> receiver, runtime::Duration limit) {
  runtime::Clock& clock = runtime::clock();
  std::shared_ptr<PageWait> wait;
  WaitOutcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitOutcome)>(
      [&](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        wait = std::make_shared<PageWait>([handler = std::move(handler), executor](WaitOutcome o) mutable {
          asio::defer(executor, [handler = std::move(handler), o = std::move(o)]() mutable {
            std::move(handler)(std::move(o));
          });
        });
        // The deadline decides only while the entry is still there, and
        // taking it out leaves a late answer nowhere to go. When the entry
        // is gone, the page's answer (or a stop) took it first and is on
        // its way: it is delivered rather than lost. A poisoned lock leaves
        // the entry, and the deadline decides all the same.
        wait->arm_deadline(clock, limit, [wait = wait, state, id] {
          bool poisoned = false;
          std::optional<AnswerSender> sender = take_pending(*state, id, &poisoned);
          if (sender || poisoned) wait->decide({Ending::TimedOut, std::nullopt});
        });
        std::move(receiver).on_ready([wait = wait](std::optional<BridgeAnswer> answer) {
          if (answer) wait->decide({Ending::Answered, std::move(answer)});
          else wait->decide({Ending::Stopped, std::nullopt});
        });
      },
      asio::use_awaitable);
  clock.cancel(wait->timer());
  co_return outcome;
}

std::string request_payload(json::Sorted arguments, const DestinationPolicy& policy, const ToolSpec& tool,
                            std::uint64_t id, bool confirm) {
  json::Sorted payload = json::Sorted::object();
  payload["arguments"] = std::move(arguments);
  payload["destinationPolicy"] = json::Sorted{{"mode", policy.mode}, {"numbers", policy.numbers}};
  payload["group"] = std::string(group_text(tool.group));
  payload["id"] = id;
  payload["requiresConfirmation"] = confirm;
  payload["tool"] = std::string(tool.name);
  return json::write_compact(payload);
}

// A call that cannot reach the page ends at once with the bridge's text,
// handed over like an answer; the entry goes with it.
void end_unsent(McpState& state, std::uint64_t id) {
  if (std::optional<AnswerSender> sender = take_pending(state, id)) (void)sender->send(bridge_error(WINDOW_NOT_LOADED));
}

// The call reaches the page only while "main" shows a page that may answer
// it: a tool call's arguments (numbers, names, contact data) are not handed
// to whatever the window happens to show. When main's document has a line
// and may answer, the event goes over it from this thread: the line serves
// that document only. Otherwise the check and the event are one step on the
// main thread, where the window's address is known without a wait, so no
// worker blocks on the main thread.
void send_request(const shell::ShellHandle& app, std::shared_ptr<McpState> state, std::uint64_t id,
                  std::string payload) {
  if (auto line = app.page_line(MAIN_WINDOW);
      line && origin_may_answer(app, line->origin()) && line->send_event(MCP_REQUEST_EVENT, payload))
    return;
  // The queued step holds the application weakly: the queue lives in it.
  auto posted = app.run_on_main([weak_app = std::weak_ptr<shell::ShellCore>(app.core()), state, id,
                                 payload = std::move(payload)]() mutable {
    if (auto core = weak_app.lock()) {
      const shell::ShellHandle here(std::move(core));
      if (main_shows_trusted_page(here) &&
          here.send_window_event(MAIN_WINDOW, MCP_REQUEST_EVENT, std::move(payload)).has_value())
        return;
    }
    end_unsent(*state, id);
  });
  if (!posted) end_unsent(*state, id);
}

}  // namespace

bool requires_confirmation(const ConsentConfig& consent, const ToolSpec& tool) {
  if (tool.group == ToolGroup::Read) return false;
  if (auto it = consent.overrides.find(std::string(tool.name)); it != consent.overrides.end())
    return it->second == "ask";
  switch (tool.group) {
    case ToolGroup::Presence: return consent.presence == "ask";
    case ToolGroup::Calling: return consent.calling == "ask";
    case ToolGroup::Records: return consent.records == "ask";
    case ToolGroup::Read: break;
  }
  return false;
}

bool origin_may_answer(const shell::ShellHandle& app, std::string_view origin) {
  // The program's own offline page is trusted for its few commands but is
  // not the web app: it never answers, and an agent is better told at once
  // to retry than kept waiting for the deadline.
  if (origin.starts_with(config::kOfflineScheme) && origin.substr(config::kOfflineScheme.size()).starts_with(':'))
    return false;
  auto configuration = config::registered(app);
  if (!configuration || !configuration->permissions) return false;
  return !config::check_command(*configuration->permissions, MAIN_WINDOW, MAIN_WINDOW, origin, ANSWER_COMMAND)
              .has_value();
}

bool main_shows_trusted_page(const shell::ShellHandle& app) {
  auto main = app.get_window(MAIN_WINDOW);
  if (!main) return false;
  auto address = main->url();
  return address && origin_may_answer(app, util::origin_of(*address));
}

asio::awaitable<BridgeAnswer> dispatch(std::shared_ptr<const Context> context, const ToolSpec& tool,
                                       json::Sorted arguments) {
  const shell::ShellHandle app = context->app;
  // One reading of mcp.json serves the decision, the guards and the event.
  const McpConfig config = load_config(app);
  const bool confirm = requires_confirmation(config.consent, tool);
  std::shared_ptr<McpState> state = state_of(app);
  if (auto refusal = apply_guards(*state, config, tool.name, arguments)) co_return bridge_error(*refusal);

  const std::uint64_t id = state->next_request_id.fetch_add(1) + 1;
  auto channel = runtime::oneshot<BridgeAnswer>();
  {
    auto pending = state->pending.lock();
    if (pending.poisoned()) co_return bridge_error(STATE_POISONED);
    pending->emplace(id, std::move(channel.first));
  }
  send_request(app, state, id, request_payload(std::move(arguments), config.destination_policy, tool, id, confirm));

  WaitOutcome outcome = co_await await_answer(state, id, std::move(channel.second),
                                              confirm ? runtime::Duration(CONFIRMATION_WAIT)
                                                      : runtime::Duration(ANSWER_WAIT));
  switch (outcome.ending) {
    case Ending::Answered: co_return std::move(*outcome.answer);
    case Ending::Stopped: co_return bridge_error(STOPPED_WHILE_RUNNING);
    case Ending::TimedOut: break;
  }
  co_return bridge_error(confirm ? APPROVAL_TIMED_OUT : NO_BRIDGE_IN_PAGE);
}

Status mcp_response(const shell::ShellHandle& app, std::uint64_t id, json::Value result,
                    bool is_error) {
  bool poisoned = false;
  std::optional<AnswerSender> sender = take_pending(*state_of(app), id, &poisoned);
  if (poisoned) return fail(STATE_POISONED);
  // An id that is not waiting (never issued, answered, timed out, stopped)
  // is ignored; so is a call whose agent went away.
  if (sender) (void)sender->send(BridgeAnswer{std::move(result), is_error});
  return {};
}

}  // namespace selka::mcp
