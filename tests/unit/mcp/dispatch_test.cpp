// Forwarding a tool call to the page and waiting for it, on the virtual clock.
#include <gtest/gtest.h>

#include "bridge_app.hpp"
#include "json/record.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/guards.hpp"
#include "mcp/tools.hpp"
#include "shell/core_base.hpp"
#include "util/url.hpp"

namespace selka::mcp {
namespace {

using namespace testing;

// Looks up a tool by the name a test passes; every name used here is in the tool table, so the
// found entry is dereferenced without a check.
const ToolSpec& tool(std::string_view name) { return *find_tool(name); }

// Wraps text as a JSON string value, the form in which page answers and the bridge's fixed
// messages are compared below.
json::Value text(std::string_view s) { return json::Value(std::string(s)); }

// With the default wait of zero this only polls, so it is true just when the answer has already
// arrived. A short real wait such as 50ms gives the dispatch time to finish before a test asserts
// that it has not.
bool ready(std::future<BridgeAnswer>& f, std::chrono::milliseconds wait = 0ms) {
  return f.wait_for(wait) == std::future_status::ready;
}

class Forwarding : public BridgeApp {
 protected:
  // Runs dispatch for the named tool through spawn and returns a future for its BridgeAnswer.
  // Arguments default to an empty JSON object.
  std::future<BridgeAnswer> call(std::string_view name, json::Sorted arguments = json::Sorted::object()) {
    return spawn(dispatch(context(), tool(name), std::move(arguments)));
  }
  // Counts the calls still waiting for the page. It locks the shared pending map, so the test
  // thread can read it while a dispatch runs.
  std::size_t pending_count() { return state().pending.lock()->size(); }
};

// Read tools never ask, even with an "ask" override. Otherwise a per-tool override beats its
// group's mode. Modes match case-sensitively, so "Ask" does not ask. An empty mode or an empty
// override means no confirmation.
TEST(Consent, Decision) {
  struct Case {
    std::string name;
    ConsentConfig consent;
    std::string tool;
    bool confirm;
  };
  // Arguments are the presence, calling and records group modes in that order, then per-tool
  // overrides. The cases show set_dnd in the first group and add_call_note in the third.
  auto with = [](std::string presence, std::string calling, std::string records,
                 std::map<std::string, std::string> overrides = {}) {
    return ConsentConfig{std::move(presence), std::move(calling), std::move(records), std::move(overrides)};
  };
  const std::vector<Case> cases = {
      {"read never asks", with("ask", "ask", "ask", {{"get_my_status", "ask"}}), "get_my_status", false},
      {"group ask", with("ask", "auto", "auto"), "set_dnd", true},
      {"group auto", with("auto", "ask", "ask"), "set_dnd", false},
      {"records group", with("auto", "auto", "ask"), "add_call_note", true},
      {"override auto in an asking group", with("ask", "ask", "ask", {{"place_call", "auto"}}), "place_call", false},
      {"override ask in an automatic group", with("auto", "auto", "auto", {{"place_call", "ask"}}), "place_call",
       true},
      {"other tool's override", with("auto", "auto", "auto", {{"hangup_call", "ask"}}), "place_call", false},
      {"Ask in capitals", with("Ask", "Ask", "Ask"), "set_dnd", false},
      {"empty mode", with("", "", ""), "place_call", false},
      {"empty override", with("ask", "ask", "ask", {{"place_call", ""}}), "place_call", false},
  };
  // Each case's name is streamed into the failure message, so a failing row can be found.
  for (const Case& c : cases) EXPECT_EQ(requires_confirmation(c.consent, tool(c.tool)), c.confirm) << c.name;
}

TEST_F(Forwarding, FirstCallGetsIdOneTheExactEventAndThePagesAnswer) {
  // Keys are given out of order, so the expected payload shows them sorted ("b" before "number"),
  // while the array keeps its order [2,1].
  auto answer = call("place_call", {{"number", "+49 30 1234"}, {"b", {2, 1}}});
  auto request = page_.next();
  ASSERT_TRUE(request);
  // The whole event is compared byte for byte. Its keys are sorted, the id is 1, the policy is the
  // default (mode any, no numbers), and place_call under default settings is in the calling group
  // and needs confirmation.
  EXPECT_EQ(request->payload,
            R"({"arguments":{"b":[2,1],"number":"+49 30 1234"},"destinationPolicy":{"mode":"any","numbers":[]},)"
            R"("group":"calling","id":1,"requiresConfirmation":true,"tool":"place_call"})");
  json::Value result = json::Value::object();
  result["sessionId"] = "s-1";
  // Answers as the page would, for id 1. true means the answer was accepted.
  ASSERT_TRUE(mcp_response(handle_, 1, result, false));
  auto got = answer.get();
  EXPECT_EQ(got.result, result);
  EXPECT_FALSE(got.is_error);
  EXPECT_EQ(pending_count(), 0u);
  // Answered already: a second answer is ignored.
  EXPECT_TRUE(mcp_response(handle_, 1, text("again"), true));
}

TEST_F(Forwarding, NullAndErrorAnswersAreHandedOverUnchanged) {
  // The stub answers by the arguments: a "fail" key gives an error answer, anything else a null
  // result. Both must reach the caller exactly as given.
  page_.answer_with([](const PageRequest& r) -> std::optional<BridgeAnswer> {
    if (r.arguments.contains("fail")) return BridgeAnswer{text("the user declined"), true};
    return BridgeAnswer{nullptr, false};
  });
  auto fine = call("get_my_status");
  EXPECT_EQ(fine.get().result, nullptr);
  auto declined = call("set_dnd", {{"fail", true}});
  auto got = declined.get();
  EXPECT_EQ(got.result, text("the user declined"));
  EXPECT_TRUE(got.is_error);
}

TEST_F(Forwarding, WaitsFifteenSecondsWithoutConfirmationAndIgnoresLateAnswers) {
  auto answer = call("get_my_status");
  auto request = page_.next();
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->requires_confirmation);
  // Moves the virtual clock to 1 ms short of the 15 s answer wait (14'999 ms). The 50 ms real wait
  // then checks that the call is still open.
  advance_when_waiting(1, std::chrono::milliseconds(14'999));
  EXPECT_FALSE(ready(answer, 50ms));
  // The last millisecond reaches the deadline. The call ends as an error with NO_BRIDGE_IN_PAGE,
  // and its pending entry is removed.
  clock().advance(1ms);
  auto got = answer.get();
  EXPECT_EQ(got.result, text(NO_BRIDGE_IN_PAGE));
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(pending_count(), 0u);
  // An answer for the withdrawn id is still taken with true, but nothing reaches the caller, whose
  // future has already been read.
  EXPECT_TRUE(mcp_response(handle_, request->id, text("too late"), false));
}

TEST_F(Forwarding, WaitsTwoMinutesForConfirmation) {
  auto answer = call("place_call", {{"person", "Ada"}});
  auto request = page_.next();
  ASSERT_TRUE(request && request->requires_confirmation);
  // A call that needs confirmation waits two minutes instead: 119'999 ms plus 1 ms, then
  // APPROVAL_TIMED_OUT.
  advance_when_waiting(1, std::chrono::milliseconds(119'999));
  EXPECT_FALSE(ready(answer, 50ms));
  clock().advance(1ms);
  EXPECT_EQ(answer.get().result, text(APPROVAL_TIMED_OUT));
  EXPECT_EQ(pending_count(), 0u);
}

// The page's answer took the entry just before the deadline passed: the
// deadline finds nothing to withdraw, and the answer is what the agent gets.
TEST_F(Forwarding, AnAnswerAtTheDeadlineIsDeliveredNotLost) {
  auto answer = call("get_my_status");
  auto request = page_.next();
  ASSERT_TRUE(request);
  // Waits until the dispatch has one timer on the virtual clock, so its pending entry exists
  // before the test takes it.
  ASSERT_TRUE(eventually([&] { return clock().pending() == 1; }));
  std::optional<runtime::OneshotSender<BridgeAnswer>> taken;
  {
    // Takes the entry out of the map as an arriving answer would. Its one-shot sender is kept so
    // the answer can be sent after the deadline.
    auto pending = state().pending.lock();
    auto node = pending->extract(request->id);
    ASSERT_FALSE(node.empty());
    taken.emplace(std::move(node.mapped()));
  }
  // A full ANSWER_WAIT passes. The deadline finds no entry to withdraw, so the call must stay open
  // rather than time out.
  clock().advance(ANSWER_WAIT);
  EXPECT_FALSE(ready(answer, 50ms));
  ASSERT_TRUE(taken->send(BridgeAnswer{text("made it"), false}));
  auto got = answer.get();
  EXPECT_EQ(got.result, text("made it"));
  EXPECT_FALSE(got.is_error);
}

TEST_F(Forwarding, StopEndsEveryWaitingCallAtOnce) {
  auto first = call("get_my_status");
  auto second = call("place_call", {{"person", "Ada"}});
  ASSERT_TRUE(page_.next() && page_.next());
  // Stopping the handle ends both waiting calls with STOPPED_WHILE_RUNNING, with and without
  // confirmation alike, and leaves the pending map empty.
  stop(handle_);
  EXPECT_EQ(first.get().result, text(STOPPED_WHILE_RUNNING));
  EXPECT_EQ(second.get().result, text(STOPPED_WHILE_RUNNING));
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(Forwarding, AGuardRefusalTakesNoIdAndTellsThePageNothing) {
  McpConfig config;
  // A "list" policy with no numbers, so place_call to any number is refused by the guard.
  config.destination_policy = {"list", {}};
  save(config);
  auto refused = call("place_call", {{"number", "123"}});
  auto got = refused.get();
  EXPECT_EQ(got.result, text(NOT_ON_DESTINATION_LIST));
  EXPECT_TRUE(got.is_error);
  // No id was taken and the limiter recorded no call: the refusal happens before either.
  EXPECT_EQ(state().next_request_id.load(), 0u);
  EXPECT_TRUE(state().limiter.lock()->calls.empty());

  page_.answer_with([](const PageRequest&) { return BridgeAnswer{text("ok"), false}; });
  EXPECT_EQ(call("get_my_status").get().result, text("ok"));
  // The next call that is let through gets id 1, which shows the refusal used no id.
  EXPECT_EQ(page_.next()->id, 1u);
}

TEST_F(Forwarding, ThePageIsToldOnlyWhileMainShowsATrustedPage) {
  // Main now shows a document of an untrusted origin.
  ASSERT_TRUE(handle_.get_window("main")->navigate("https://evil.example/"));
  ASSERT_TRUE(app_.backend.window_state("main"));  // lets the navigation land
  auto got = call("get_my_status", {{"q", "secret"}}).get();
  EXPECT_EQ(got.result, text(WINDOW_NOT_LOADED));
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(page_.received(), 0u);
  // No mcp-request event reached the window backend either.
  for (const auto& e : app_.backend.take_events()) EXPECT_NE(e.name, "mcp-request");

  ASSERT_TRUE(handle_.get_window("main")->navigate("https://selka.example/app"));
  ASSERT_TRUE(app_.backend.window_state("main"));
  // Main shows a trusted page again, but the failure injected on main's event delivery also ends
  // the call with WINDOW_NOT_LOADED and leaves nothing pending.
  app_.backend.inject_failure("event", "main", "the web view is gone");
  EXPECT_EQ(call("get_my_status").get().result, text(WINDOW_NOT_LOADED));
  EXPECT_EQ(pending_count(), 0u);
  // Clears the injected failure, so the last call reaches the page.
  app_.backend.inject_failure("event", "main", std::nullopt);

  page_.answer_with([](const PageRequest&) { return BridgeAnswer{text("ok"), false}; });
  EXPECT_EQ(call("get_my_status").get().result, text("ok"));
}

// A line as a backend opens it for main's document: what is sent over it,
// and whether it still takes anything.
class RecordingLine final : public shell::PageLine {
 public:
  // The origin is fixed at construction. A line made with open false refuses from the start.
  RecordingLine(std::string origin, bool open) : origin_(std::move(origin)), open_(open) {}
  const std::string& origin() const override { return origin_; }
  // Records each event while the line is open. Once it is closed, or if it was made closed, it
  // returns false and records nothing; the "closed" case expects the window to carry the event
  // then.
  bool send_event(std::string_view name, std::string_view payload_json) override {
    std::lock_guard lock(m_);
    if (!open_) return false;
    sent_.emplace_back(name, payload_json);
    return true;
  }
  void close() override {
    std::lock_guard lock(m_);
    open_ = false;
  }
  // Returns a copy taken under the lock, so the test thread can read while the dispatch records.
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard lock(m_);
    return sent_;
  }

 private:
  const std::string origin_;
  // Guards open_ and sent_, which the dispatch and the test thread both touch.
  std::mutex m_;
  bool open_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// The event goes over main's line only when the line's document may answer
// and the line takes it; otherwise the window's own way, with its check,
// gets the same event.
TEST_F(Forwarding, MainsLineCarriesTheCallOnlyForADocumentThatMayAnswer) {
  struct Case {
    std::string name;
    std::string origin;
    bool open;
    bool over_line;
  };
  const std::vector<Case> cases = {
      {"trusted and open", "https://selka.example", true, true},
      {"a document that may not answer", "https://evil.example", true, false},
      {"closed", "https://selka.example", false, false},
  };
  // set_page_line is a CoreBase member, so the handle's core is downcast. The test fails if the
  // core is of another kind.
  auto core = std::dynamic_pointer_cast<shell::CoreBase>(handle_.core());
  ASSERT_TRUE(core);
  // Ids count up across cases because each case makes one call, and it reaches the page one way or
  // the other.
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    auto line = std::make_shared<RecordingLine>(c.origin, c.open);
    core->set_page_line("main", line);
    auto answer = call("get_my_status", {{"q", c.name}});
    ++id;
    std::string payload;
    if (c.over_line) {
      ASSERT_TRUE(eventually([&] { return !line->sent().empty(); })) << c.name;
      ASSERT_EQ(line->sent().size(), 1u) << c.name;
      EXPECT_EQ(line->sent()[0].first, "mcp-request") << c.name;
      payload = line->sent()[0].second;
      // The window must not hear the same event: it goes one way only.
      EXPECT_FALSE(page_.next(50ms)) << c.name << ": the window was told too";
    } else {
      auto request = page_.next();
      ASSERT_TRUE(request) << c.name;
      payload = request->payload;
      EXPECT_TRUE(line->sent().empty()) << c.name;
    }
    // The payload is the same whichever way it went. It carries the case name as argument q and
    // the running id.
    EXPECT_EQ(payload, R"({"arguments":{"q":")" + c.name + R"("},"destinationPolicy":{"mode":"any","numbers":[]},)"
                       R"("group":"read","id":)" + std::to_string(id) + R"(,"requiresConfirmation":false,)"
                       R"("tool":"get_my_status"})")
        << c.name;
    // Answering by id completes the call, whichever way it went out.
    ASSERT_TRUE(mcp_response(handle_, id, text(c.name), false));
    EXPECT_EQ(answer.get().result, text(c.name));
  }
  // Removes the last case's line so later use of main goes by the window.
  core->close_page_line("main");
}

// Which documents hear of a tool call is one judgment, by the origin of the
// document main shows, read by the rule every backend reads a caller's
// origin by: with main's line (made for that document) and without one,
// the same documents are told. The program's own offline page, trusted for
// its own commands, is not the web app and is never told: the agent hears
// at once that the window has not loaded.
TEST_F(Forwarding, TheSameDocumentsAreToldOverTheLineAndByTheWindow) {
  struct Case {
    std::string address;
    bool told;
  };
  const std::vector<Case> cases = {
      {"https://selka.example/app", true},
      {"https://acme.selka.example/", true},
      {"selka-offline://localhost/?target=https%3A%2F%2Fselka.example%2F", false},
      {"blob:https://selka.example/1234", true},
      {"blob:selka-offline://localhost/1234", false},
      {"https://evil.example/", false},
      {"selka-offline:///x", false},
      {"about:blank", false},
  };
  auto core = std::dynamic_pointer_cast<shell::CoreBase>(handle_.core());
  ASSERT_TRUE(core);
  for (const Case& c : cases) {
    ASSERT_TRUE(handle_.get_window("main")->navigate(c.address));
    ASSERT_TRUE(app_.backend.window_state("main"));  // lets the navigation land
    for (const bool with_line : {false, true}) {
      const std::string name = c.address + (with_line ? ", with a line" : ", without a line");
      // The line's origin comes from util::origin_of on the address main shows, as a line made for
      // that document would.
      auto line = std::make_shared<RecordingLine>(util::origin_of(c.address), true);
      if (with_line) core->set_page_line("main", line);
      // The count before the call lets told() see an event that arrives by the window.
      const std::size_t heard = page_.received();
      auto answer = call("get_my_status");
      auto told = [&] { return !line->sent().empty() || page_.received() > heard; };
      // A call the page is not told of ends at once.
      ASSERT_TRUE(eventually([&] { return told() || ready(answer); })) << name;
      if (!c.told) {
        EXPECT_EQ(answer.get().result, text(WINDOW_NOT_LOADED)) << name;
        EXPECT_FALSE(told()) << name;
      } else if (!told()) {
        ADD_FAILURE() << name << ": the page was not told";
      } else {
        // With a line, the id is parsed from the event the line recorded; without one, it comes
        // from the page's next request.
        const std::uint64_t id = with_line ? json::parse(line->sent().at(0).second)->at("id").get<std::uint64_t>()
                                           : page_.next()->id;
        EXPECT_EQ(line->sent().empty(), !with_line) << name << ": told the other way";
        ASSERT_TRUE(mcp_response(handle_, id, text(name), false));
        EXPECT_EQ(answer.get().result, text(name));
      }
      // Closed after each pass, so the next pass begins without a line.
      core->close_page_line("main");
    }
  }
  // Three addresses are told. Only the three passes without a line may use the window, so any
  // other count means the window heard while a line was set.
  EXPECT_EQ(page_.received(), 3u) << "a document was told by the window while it had a line";
}

TEST_F(Forwarding, PoisonedStateEndsTheCall) {
  // With the limiter poisoned, place_call and send_dtmf both end with STATE_POISONED.
  state().limiter.poison();
  EXPECT_EQ(call("place_call", {{"person", "Ada"}}).get().result, text(STATE_POISONED));
  EXPECT_EQ(call("send_dtmf", {{"tones", "1"}}).get().result, text(STATE_POISONED));
  // With the pending map poisoned as well, get_my_status fails the same way. The page hears
  // nothing, and an answer is refused with the same message.
  state().pending.poison();
  EXPECT_EQ(call("get_my_status").get().result, text(STATE_POISONED));
  EXPECT_EQ(page_.received(), 0u);
  EXPECT_EQ(mcp_response(handle_, 1, nullptr, false), fail(STATE_POISONED));
}

TEST_F(Forwarding, SettingsAreReadForEveryCall) {
  McpConfig config;
  // Every group is automatic, and the policy is internal-only with the single number "100".
  config.consent = {"auto", "auto", "auto", {}};
  config.destination_policy = {"internal-only", {"100"}};
  save(config);
  page_.answer_with([](const PageRequest&) { return BridgeAnswer{text("ok"), false}; });
  ASSERT_EQ(call("set_dnd").get().result, text("ok"));
  auto first = page_.next();
  EXPECT_FALSE(first->requires_confirmation);
  EXPECT_EQ(json::write_compact(first->policy), R"({"mode":"internal-only","numbers":["100"]})");

  // Deleting the settings file makes the next call use defaults: set_dnd asks again and the policy
  // is back to any with no numbers. This shows nothing is cached between calls.
  std::filesystem::remove(*config_path(handle_));
  ASSERT_EQ(call("set_dnd").get().result, text("ok"));
  auto second = page_.next();
  EXPECT_TRUE(second->requires_confirmation);
  EXPECT_EQ(json::write_compact(second->policy), R"({"mode":"any","numbers":[]})");
}

// ---- through the endpoint ------------------------------------------------------

TEST_F(Forwarding, ToolCallsAndTheStatusProbeOverHttp) {
  // Starts the HTTP server and returns its port.
  const std::uint16_t port = start_server();
  page_.answer_with([](const PageRequest& r) -> std::optional<BridgeAnswer> {
    if (r.tool == "get_my_status") {
      json::Value status = json::Value::object();
      status["status"] = "online";
      status["dnd"] = false;
      return BridgeAnswer{status, false};
    }
    json::Value echo = json::Value::object();
    echo["arguments"] = r.arguments;
    return BridgeAnswer{echo, false};
  });
  // An object result comes back as one text item holding the JSON pretty-printed, with sorted keys
  // and two-space indent.
  auto reply = post(port, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_my_status"}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body,
            R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"dnd\": false,\n  \"status\": \"online\"\n}","type":"text"}]}})");

  // Explicit null arguments reach the page as null and come back in the echo.
  auto with_null = post(port, R"({"id":1,"method":"tools/call","params":{"name":"search_contacts","arguments":null}})");
  EXPECT_NE(with_null->body.find(R"(\"arguments\": null)"), std::string::npos) << with_null->body;
  // The page's requests come in call order. get_my_status had no "arguments" key and got an empty
  // object.
  EXPECT_EQ(page_.next()->arguments, json::Value::object());  // get_my_status: no arguments given
  EXPECT_EQ(page_.next()->arguments, nullptr);

  // The probe forwards get_my_status and returns the page's answer as compact JSON with status
  // 200.
  auto status = roundtrip(port, request("GET", "/status", good_headers(port)));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, R"({"dnd":false,"status":"online"})");
  EXPECT_EQ(status->headers["content-type"], "application/json");

  // An error answer turns the probe into 503, with the answer's text as the body.
  page_.answer_with([](const PageRequest&) { return BridgeAnswer{text("signed out"), true}; });
  auto failed = roundtrip(port, request("GET", "/status", good_headers(port)));
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, "signed out");

  // With main on an untrusted origin the probe gets 503 and WINDOW_NOT_LOADED as plain text.
  ASSERT_TRUE(handle_.get_window("main")->navigate("https://evil.example/"));
  ASSERT_TRUE(app_.backend.window_state("main"));
  auto unloaded = roundtrip(port, request("GET", "/status", good_headers(port)));
  EXPECT_EQ(unloaded->status, 503);
  EXPECT_EQ(unloaded->body, WINDOW_NOT_LOADED);
  EXPECT_EQ(unloaded->headers["content-type"], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace selka::mcp
