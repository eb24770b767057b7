#include "mcp_page_ops.hpp"

#include <mutex>
#include <optional>

#include "config/window_labels.hpp"
#include "runtime/runtime.hpp"
#include "backends/headless/core.hpp"
#include "backends/headless/window.hpp"
#include "shell/page_call.hpp"
#include "util/url.hpp"

namespace selka::harness {

namespace {

enum class Answer { Now, Later, Error, Never };

struct Script {
  Answer answer = Answer::Never;
  std::int64_t ms = 0;
  std::optional<json::Value> result;  // none: the page's default
};

// The page keeps answering as the last mcp_page line said, for the rest of
// the session.
class ScriptedPage {
 public:
  void play(backends::headless::HeadlessBackend& backend, Script script) {
    std::lock_guard lock(m_);
    script_ = std::move(script);
    if (listening_) return;
    listening_ = true;
    backend.set_event_listener([this, &backend](const backends::headless::EventRecord& e) {
      if (e.target == config::kMainWindowLabel && e.name == "mcp-request" && e.payload_json)
        receive(backend, *e.payload_json);
    });
  }

 private:
  // On the main thread, as the event reaches the page. An answer at once is
  // a page call made right there, as a page's script would make it from its
  // listener: the pipeline runs on this thread with the origin the window
  // shows now, and the command answers from the runtime as it would for a
  // page. No thread waits on the main thread for it, so many calls in flight
  // cost the main thread one step each.
  void receive(backends::headless::HeadlessBackend& backend, const std::string& payload) {
    Script script;
    {
      std::lock_guard lock(m_);
      script = script_;
    }
    auto request = json::parse(payload);
    if (!request || !request->is_object() || !request->contains("id")) return;
    if (script.answer == Answer::Never) return;
    json::Value args = json::Value::object();
    args["id"] = request->at("id");
    if (script.result) {
      args["result"] = *script.result;
    } else if (script.answer == Answer::Error) {
      args["result"] = "the scripted page refused the call";
    } else {
      args["result"] = json::Value{{"arguments", request->value("arguments", json::Value())},
                                   {"tool", request->value("tool", std::string())}};
    }
    args["isError"] = script.answer == Answer::Error;
    std::string body = json::write_compact(args);
    if (script.answer != Answer::Later) {
      answer_here(backend, std::move(body));
      return;
    }
    // Later: when `advance` passes the time, before it answers; the timer
    // runs on the thread that advances the clock, which waits for the answer.
    auto respond = [&backend, body = std::move(body)] {
      backends::headless::CallRequest call;
      call.window = config::kMainWindowLabel;
      call.command = "mcp_response";
      call.args_json = body;
      if (auto state = backend.window_state(config::kMainWindowLabel); state && *state)
        call.origin = util::origin_of((*state)->url);
      (void)backend.call(std::move(call));
    };
    (void)runtime::clock().call_after(runtime::Duration(script.ms), std::move(respond));
  }

  // The page call from "main" on the main thread; what it answers goes back
  // to the page's script, which does not look at it.
  static void answer_here(backends::headless::HeadlessBackend& backend, std::string body) {
    auto core = std::dynamic_pointer_cast<backends::headless::HeadlessCore>(backend.handle().core());
    if (!core) return;
    auto main = core->find_window(config::kMainWindowLabel);
    if (!main) return;
    shell::PageCallInput input;
    input.command = "mcp_response";
    input.window_label = std::string(config::kMainWindowLabel);
    input.origin = util::origin_of(main->state().url);
    input.body = body;
    shell::run_page_call(core->definition(), core, input, shell::always_answered([](bool, std::string) {}));
  }

  std::mutex m_;
  Script script_;
  bool listening_ = false;
};

}  // namespace

OpResult op_mcp_page(Session& s, const json::Value& line) {
  static ScriptedPage page;
  auto answer = text_field(line, "answer");
  if (!answer) return std::unexpected(answer.error());
  Script script;
  if (*answer == "now") script.answer = Answer::Now;
  else if (*answer == "later") script.answer = Answer::Later;
  else if (*answer == "error") script.answer = Answer::Error;
  else if (*answer == "never") script.answer = Answer::Never;
  else return fail("field `answer` must be \"now\", \"later\", \"error\" or \"never\"");
  if (script.answer == Answer::Later) {
    auto ms = field(line, "ms", true);
    if (!ms) return std::unexpected(ms.error());
    if (!(*ms)->is_number_integer() || (*ms)->get<std::int64_t>() < 0)
      return fail("field `ms` must be an integer of at least 0");
    script.ms = (*ms)->get<std::int64_t>();
  }
  auto result = field(line, "result", false);
  if (!result) return std::unexpected(result.error());
  if (*result) script.result = **result;
  // The page being played is the web app: it can be loaded into "main"
  // first (the harness has no service to load it from).
  if (line.contains("url")) {
    auto url = text_field(line, "url");
    if (!url) return std::unexpected(url.error());
    auto main = s.backend().handle().get_window(config::kMainWindowLabel);
    if (!main) return fail("there is no window `main`");
    if (auto loaded = main->navigate(*url); !loaded) return std::unexpected(loaded.error());
    if (auto settled = s.backend().window_state(config::kMainWindowLabel); !settled)
      return std::unexpected(settled.error());
  }
  page.play(s.backend(), std::move(script));
  return json::Value{{"ok", nullptr}};
}

}  // namespace selka::harness
