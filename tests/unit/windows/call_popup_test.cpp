// Popup sessions end to end on the headless shell: the call popup following
// the session list, call actions, microphone prompts, chat popups, main's
// focus and close during a call, and the races between them.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "config/window_labels.hpp"
#include "support/on_main.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "windows/call_actions.hpp"
#include "windows/call_popup.hpp"
#include "windows/integrations.hpp"
#include "windows/main_window.hpp"
#include "windows/microphone_prompt.hpp"

namespace selka::windows {
namespace {

using selka::testing::RunningApp;
constexpr std::string_view kPopup = config::kCallPopupLabel;

std::vector<std::string> session_ids() {
  std::vector<std::string> ids;
  // The guard is named: a range-for ends the temporaries of its range
  // before its first turn, and the list would be read after the unlock
  // while other threads' calls change it.
  auto sessions = ACTIVE_CALL_SESSIONS.lock();
  for (const auto& s : sessions->entries()) ids.push_back(s.session_id);
  return ids;
}

// What the system integrations were asked, with the session list as it
// stood at each call (so "stored before reported" can be checked).
struct Recorder {
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> lists;
  bool bundled = false;
  void note(std::string what) {
    std::lock_guard lock(m);
    calls.push_back(std::move(what));
    lists.push_back(session_ids());
  }
};

class CallPopups : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    IS_STEALTH_CAPTURE_ACTIVE = false;
    clear();
    backends::headless::Options o;
    o.virtual_clock = true;
    app_ = std::make_unique<RunningApp>(std::vector<std::string>{"selka"}, o);
    ASSERT_TRUE(app_->ready());
    IntegrationHooks hooks;
    hooks.report_call = [r = recorder_](shell::ShellHandle, const ShowCallPayload& p) {
      r->note("report " + p.session_id + " " + p.kind);
    };
    hooks.report_call_ended = [r = recorder_](shell::ShellHandle, const std::string& id) { r->note("ended " + id); };
    hooks.remove_delivered = [r = recorder_](shell::ShellHandle, const std::string& id) { r->note("remove " + id); };
    hooks.is_bundled = [r = recorder_] { return r->bundled; };
    ASSERT_TRUE(register_integration_hooks(app_->handle(), std::move(hooks)));
    drain();
  }
  void TearDown() override {
    app_.reset();
    clear();
    IS_STEALTH_CAPTURE_ACTIVE = false;
    TempHome::TearDown();
  }
  static void clear() { ACTIVE_CALL_SESSIONS.lock()->remove_if([](const ShowCallPayload&) { return true; }); }
  // Twice: what the first take let run (window events it queued) is done
  // by the second.
  void drain() {
    for (int i = 0; i < 2; ++i) {
      (void)app_->backend.take_log();
      (void)app_->backend.take_events();
    }
  }
  void on_main(const std::function<void(shell::ShellHandle)>& fn) { selka::testing::on_main(app_->handle(), fn); }

  std::string call(std::string command, std::string args = "{}", std::string window = "main") {
    auto out = app_->call_from(std::move(window), std::move(command), std::move(args));
    return (out.ok ? "ok " : "err ") + out.payload_json;
  }
  static std::string session(std::string_view id, std::string_view kind, std::string extra = "") {
    return R"({"payload":{"sessionId":")" + std::string(id) + R"(","kind":")" + std::string(kind) + "\"" + extra + "}}";
  }
  std::string show(std::string_view id, std::string_view kind, std::string extra = "") {
    return call("show_call_window", session(id, kind, std::move(extra)));
  }
  // The events since the last look, as "name payload" texts.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : app_->backend.take_events()) out.push_back(e.name + " " + e.payload_json.value_or("null"));
    return out;
  }
  // The requests made of the call popup since the last look.
  std::vector<std::string> popup_ops() {
    std::vector<std::string> out;
    for (const auto& e : app_->backend.take_log()) {
      if (e.value("window", "") != kPopup) continue;
      std::string line = e.value("op", "");
      if (line == "set_size") line += " " + json::write_compact(e["width"]) + "x" + json::write_compact(e["height"]);
      out.push_back(line);
    }
    return out;
  }
  std::optional<backends::headless::WindowState> window(std::string_view label) {
    auto w = app_->backend.window_state(label);
    return w ? *w : std::nullopt;
  }
  void hide_main() {
    ASSERT_TRUE(app_->handle().get_window(config::kMainWindowLabel)->hide());
    drain();
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<RunningApp> app_;
};

// With main in sight a call is stored, reported and sent to the pages, and the popup is created
// and placed but left hidden. Once main is hidden, the next call shows and focuses it. A session
// asking not to auto-open is stored but not shown.
TEST_F(CallPopups, AnIncomingCallIsStoredReportedAndShownOnlyWhileMainIsOutOfSight) {
  EXPECT_EQ(show("a", "incoming"), "ok null");
  EXPECT_EQ(session_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(recorder_->calls, std::vector<std::string>{"report a incoming"});
  // The snapshot taken inside the report hook already holds "a", so the session was stored before
  // the hook ran.
  EXPECT_EQ(recorder_->lists.front(), std::vector<std::string>{"a"}) << "stored before it is reported";
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with(R"(call-popup-data {"session_id":"a","kind":"incoming","call_name":null)")) << e[0];
  // Creating the popup also sizes and places it, even though it is not shown.
  EXPECT_EQ(popup_ops(), (std::vector<std::string>{"create_window", "set_size 320.0x200.0", "set_physical_position"}));
  EXPECT_FALSE(window(kPopup)->visible) << "main is in sight";

  hide_main();
  EXPECT_EQ(show("b", "incoming"), "ok null");
  // The popup exists by now, so there is no create_window; show and set_focus come only because
  // main is out of sight.
  EXPECT_EQ(popup_ops(), (std::vector<std::string>{"set_size 320.0x200.0", "set_physical_position", "show", "set_focus"}));
  // The default monitor: 1920x1040 work area at scale 1.
  EXPECT_EQ(window(kPopup)->position.x, 1920 - 24 - 48 - 320);
  // Worked numbers on the 1920x1040 area: x is 1920-24-48-320 = 1528 and y is 1040-24-80-200 =
  // 736.
  EXPECT_EQ(window(kPopup)->position.y, 1040 - 24 - 80 - 200);

  // The popup is hidden by hand so the next check shows that "c" itself leaves it hidden.
  ASSERT_TRUE(app_->handle().get_window(kPopup)->hide());
  drain();
  // Here "c" is the last session, yet its shouldAutoOpen false keeps the popup hidden.
  EXPECT_EQ(show("c", "incoming", R"(,"shouldAutoOpen":false)"), "ok null");
  EXPECT_FALSE(window(kPopup)->visible);
  EXPECT_EQ(session_ids(), (std::vector<std::string>{"a", "b", "c"}));
}

// Re-storing a known id keeps its place in the order and swaps in the whole new record. The sent
// event carries the command's own payload even though "a" is not the last session. The state query
// still answers with the last session.
TEST_F(CallPopups, TheSameIdReplacesInPlaceAndTheCommandSendsItsOwnPayload) {
  EXPECT_EQ(show("a", "incoming", R"(,"callName":"Ann")"), "ok null");
  EXPECT_EQ(show("b", "incoming"), "ok null");
  (void)events();
  EXPECT_EQ(show("a", "established"), "ok null");
  EXPECT_EQ(session_ids(), (std::vector<std::string>{"a", "b"}));
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  // call_name is null because the new record replaces the old one rather than merging into it.
  EXPECT_TRUE(e[0].starts_with(R"(call-popup-data {"session_id":"a","kind":"established","call_name":null)"))
      << "the whole record is replaced: " << e[0];
  // The current popup state is the last session in the list, "b", not the one just re-stored.
  EXPECT_TRUE(call("get_current_call_popup_state").starts_with(R"(ok {"session_id":"b","kind":"incoming")"));
}

// Only the exact kind "chat-message" is handled as a chat. "Chat-Message" differs in case, so it
// is reported like a call, while the exact spelling is stored without any report.
TEST_F(CallPopups, OnlyAnExactChatMessageTakesTheChatRoad) {
  hide_main();
  EXPECT_EQ(show("x", "Chat-Message"), "ok null");
  EXPECT_EQ(recorder_->calls, std::vector<std::string>{"report x Chat-Message"});
  // The first session is closed so that the list check below holds only the chat.
  EXPECT_EQ(call("close_call_window", R"({"payload":{"sessionId":"x"}})"), "ok null");
  recorder_->calls.clear();
  EXPECT_EQ(show("y", "chat-message"), "ok null");
  EXPECT_TRUE(recorder_->calls.empty()) << "a chat is never reported";
  EXPECT_EQ(session_ids(), std::vector<std::string>{"y"});
}

// An update only replaces a session whose id is already stored. It sends data only when the popup
// exists and the updated session is the last one, and it never resizes, moves or shows the popup.
TEST_F(CallPopups, UpdatesReplaceKnownSessionsAndOnlyTheLastIsSent) {
  EXPECT_EQ(call("update_call_popup_state", session("a", "incoming")), "ok null");
  EXPECT_TRUE(session_ids().empty()) << "an unknown id is not added";
  // Stored straight into the global list, bypassing the command, so no popup is created.
  upsert_call_session({.session_id = "a", .kind = "incoming"});
  EXPECT_EQ(call("update_call_popup_state", session("a", "established")), "ok null");
  EXPECT_EQ(ACTIVE_CALL_SESSIONS.lock()->last()->kind, "established");
  EXPECT_TRUE(events().empty()) << "no popup yet: nothing sent";

  EXPECT_EQ(show("b", "incoming"), "ok null");
  (void)events();
  // "a" is stored but "b" is last, so this update is stored silently.
  EXPECT_EQ(call("update_call_popup_state", session("a", "outgoing")), "ok null");
  EXPECT_TRUE(events().empty()) << "not the last session";
  EXPECT_EQ(call("update_call_popup_state", session("b", "established")), "ok null");
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with(R"(call-popup-data {"session_id":"b","kind":"established")"));
  // Only the ops from creating the popup for "b" remain, so neither update added any.
  EXPECT_EQ(popup_ops(), (std::vector<std::string>{"create_window", "set_size 320.0x200.0", "set_physical_position"}))
      << "updates neither place nor show";
}

// Each step's dismissal is checked on the list, the popup ops and the data event. An unknown id
// keeps the list but re-places the popup and resends data. Dismissing "b" leaves the invite "a"
// last, so the popup takes the 400x320 size. Emptying the list hides the popup, and so does
// dismissing again on an empty list.
TEST_F(CallPopups, DismissingFollowsTheNewLastSessionOrHides) {
  hide_main();
  EXPECT_EQ(show("a", "conference-invite"), "ok null");
  EXPECT_EQ(show("b", "incoming"), "ok null");
  // Discards the ops and events of both shows, so each step sees only what its dismissal caused.
  drain();
  struct Step {
    std::string_view dismiss;
    std::vector<std::string> left;
    std::vector<std::string> ops;
    bool sends;
  };
  const Step steps[] = {
      {"nobody", {"a", "b"}, {"set_size 320.0x200.0", "set_physical_position"}, true},
      {"b", {"a"}, {"set_size 400.0x320.0", "set_physical_position"}, true},
      {"a", {}, {"hide"}, false},
      {"a", {}, {"hide"}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.dismiss);
    // The dismissal runs on the app's main thread; the checks right after rely on on_main
    // returning once it has run.
    on_main([id = std::string(s.dismiss)](shell::ShellHandle app) { dismiss_call_popup_session(app, id); });
    EXPECT_EQ(session_ids(), s.left);
    EXPECT_EQ(popup_ops(), s.ops);
    EXPECT_EQ(events().size(), s.sends ? 1u : 0u);
  }
}

// Retiring removes the plain calls ("incoming", "established") and keeps the invite. With no
// popup, nothing is asked of any window. When retiring removes something while the popup exists,
// the popup is re-sized to the new last session and data is resent. When nothing is removed, the
// popup is left alone. When the list ends up empty, the popup is hidden.
TEST_F(CallPopups, RetiringKeepsChatsInvitesAndPrompts) {
  for (auto [id, kind] : {std::pair{"c1", "incoming"}, {"i", "conference-invite"}, {"c2", "established"}})
    upsert_call_session({.session_id = id, .kind = kind});
  auto retire = [&] { on_main([](shell::ShellHandle app) { retire_call_popup_sessions_when_idle(app); }); };
  retire();
  EXPECT_EQ(session_ids(), std::vector<std::string>{"i"});
  EXPECT_TRUE(popup_ops().empty()) << "no popup yet";
  EXPECT_EQ(show("c3", "incoming"), "ok null");
  drain();
  retire();
  EXPECT_EQ(session_ids(), std::vector<std::string>{"i"});
  EXPECT_EQ(popup_ops(), (std::vector<std::string>{"set_size 400.0x320.0", "set_physical_position"}));
  EXPECT_EQ(events().size(), 1u);
  retire();
  EXPECT_TRUE(popup_ops().empty()) << "nothing retired: the popup is left alone";
  EXPECT_TRUE(events().empty());
  // Empties the list but leaves the popup window in place, so the last retire has a popup to hide.
  clear();
  upsert_call_session({.session_id = "c4", .kind = "incoming"});
  retire();
  EXPECT_EQ(popup_ops(), std::vector<std::string>{"hide"});
}

// show_all never creates the popup and follows the last session's should_auto_open. hide_all hides
// the popup and, of the four extra labels, only "call-x". Case, the dash and the position of
// "call" therefore all decide, and main is untouched. Neither command changes the stored sessions.
TEST_F(CallPopups, ShowAllAndHideAllActOnCallWindowsOnly) {
  EXPECT_EQ(call("show_all_call_windows"), "ok null");
  EXPECT_EQ(call("get_current_call_popup_state"), "ok null");
  upsert_call_session({.session_id = "a", .kind = "incoming"});
  EXPECT_EQ(call("show_all_call_windows"), "ok null");
  EXPECT_FALSE(window(kPopup)) << "show-all never creates the popup";

  // The extra windows are made through the shell directly, without any session.
  auto app = app_->handle();
  for (const char* label : {"call-x", "call", "Call-y", "xcall-z"}) {
    shell::WindowSettings s;
    s.label = label;
    s.url = "https://selka.example/";
    ASSERT_TRUE(app->create_window(s));
  }
  // Creates the popup hidden; it is then shown by hand so hide_all has something visible to hide.
  EXPECT_EQ(show("b", "incoming", R"(,"shouldAutoOpen":false)"), "ok null");
  ASSERT_TRUE(app.get_window(kPopup)->show());
  EXPECT_EQ(call("hide_all_call_windows"), "ok null");
  for (auto [label, visible] : {std::pair{kPopup, false}, {"call-x", false}, {"call", true}, {"Call-y", true},
                                {"xcall-z", true}, {config::kMainWindowLabel, true}})
    EXPECT_EQ(window(label)->visible, visible) << label;
  EXPECT_EQ(session_ids(), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(call("show_all_call_windows"), "ok null");
  EXPECT_FALSE(window(kPopup)->visible) << "the last session asks not to open";
  // "c" becomes the last session and asks to open, so show_all now shows and focuses the popup.
  upsert_call_session({.session_id = "c", .kind = "incoming", .should_auto_open = true});
  drain();
  EXPECT_EQ(call("show_all_call_windows"), "ok null");
  EXPECT_TRUE(window(kPopup)->visible);
  EXPECT_EQ(popup_ops(), (std::vector<std::string>{"set_size 320.0x200.0", "set_physical_position", "show", "set_focus"}));
  // substr(3) drops the "ok " prefix that call() adds, leaving the JSON.
  auto state = json::parse(call("get_current_call_popup_state").substr(3));
  ASSERT_TRUE(state);
  // 17 entries, one per field of the session record.
  EXPECT_EQ(state->size(), 17u);
}

// call_action from the popup forwards a call-action event with a null comment for every action.
// Only the first four actions in the table also dismiss the session. Near spellings such as
// "hang-up", or "dismiss " with its trailing space, do not.
TEST_F(CallPopups, ActionsReachEveryPageAndTheEndingOnesDismiss) {
  struct Case {
    std::string_view action;
    bool dismisses;
  };
  const Case cases[] = {{"HangUp", true},  {"reject", true},  {"OPEN-CHAT", true}, {"join", true},
                        {"hang-up", false}, {"dismiss ", false}, {"accept", false},  {"answer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(show("a", "incoming"), "ok null");
    EXPECT_EQ(show("b", "incoming"), "ok null");
    (void)events();
    EXPECT_EQ(call("call_action", R"({"payload":{"sessionId":"b","action":")" + std::string(c.action) + R"("}})",
                   std::string(kPopup)),
              "ok null");
    auto e = events();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back(), R"(call-action {"session_id":"b","action":")" + std::string(c.action) + R"(","comment":null})");
    if (c.dismisses) {
      EXPECT_EQ(session_ids(), std::vector<std::string>{"a"});
      ASSERT_EQ(e.size(), 2u);
      // On dismissal the data for the new last session "a" is sent before the action event.
      EXPECT_TRUE(e[0].starts_with(R"(call-popup-data {"session_id":"a")")) << "the new last session first";
    } else {
      EXPECT_EQ(session_ids(), (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(e.size(), 1u);
    }
    // Empties the list so the next case starts fresh; the popup window itself stays from the first
    // case.
    clear();
  }
}

// Arguments are read either as an array in field order or as an object, and each fault returns a
// fixed text. That covers a key given both ways, a missing field, a wrong array length, a missing
// payload key and the wrong JSON type.
TEST_F(CallPopups, PayloadReadersGiveTheirTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"payload":["s","hangup",null]})", "ok null"},
      {R"({"payload":{"sessionId":"s","session_id":"s","action":"x"}})",
       "err \"invalid args `payload` for command `call_action`: duplicate field `session_id`\""},
      {R"({"payload":{"session_id":"s"}})", "err \"invalid args `payload` for command `call_action`: missing field `action`\""},
      {R"({"payload":{"action":"x"}})",
       "err \"invalid args `payload` for command `call_action`: missing field `session_id`\""},
      {R"({"payload":["s","x"]})",
       "err \"invalid args `payload` for command `call_action`: invalid length 2, expected struct CallActionPayload with 3 elements\""},
      {R"({"payload":["s","x",null,1]})",
       "err \"invalid args `payload` for command `call_action`: invalid length 4, expected fewer elements in array\""},
      {R"({})",
       "err \"invalid args `payload` for command `call_action`: command call_action missing required key payload\""},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(call("call_action", args), expected) << args;
  // Closing an id that was never stored still answers ok.
  EXPECT_EQ(call("close_call_window", R"({"payload":["s"]})"), "ok null");
  EXPECT_EQ(call("close_call_window", R"({"payload":[]})"),
            "err \"invalid args `payload` for command `close_call_window`: invalid length 0, expected struct "
            "CloseCallWindowPayload with 1 element\"");
  EXPECT_EQ(call("close_call_window", R"({"payload":"s"})"),
            "err \"invalid args `payload` for command `close_call_window`: invalid type: string \\\"s\\\", expected "
            "struct CloseCallWindowPayload\"");
}

// Closing the last call reports its end, empties the list, hides the popup and turns stealth
// capture off. Only when the app counts as bundled does closing also remove the delivered
// notification. That happens even for an unknown id.
TEST_F(CallPopups, ClosingTheLastCallClearsItsTracesAndEndsStealth) {
  hide_main();
  EXPECT_EQ(show("a", "incoming"), "ok null");
  // The command answers true at once; drain then runs the capture on the main thread.
  EXPECT_EQ(call("begin_hidden_window_capture"), "ok true");
  drain();  // the capture itself runs on the main thread after the answer
  EXPECT_TRUE(IS_STEALTH_CAPTURE_ACTIVE);
  recorder_->calls.clear();
  // Sent from the popup window with the snake_case key, which the reader also accepts.
  EXPECT_EQ(call("close_call_window", R"({"payload":{"session_id":"a"}})", std::string(kPopup)), "ok null");
  EXPECT_EQ(recorder_->calls, std::vector<std::string>{"ended a"}) << "not bundled: no notification removed";
  EXPECT_TRUE(session_ids().empty());
  EXPECT_FALSE(window(kPopup)->visible);
  EXPECT_FALSE(IS_STEALTH_CAPTURE_ACTIVE);
  recorder_->bundled = true;
  recorder_->calls.clear();
  // An id that was never stored still gets both integration calls.
  EXPECT_EQ(call("close_call_window", R"({"payload":{"session_id":"z"}})"), "ok null");
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"ended z", "remove z"}));
}

// A microphone prompt is refused (ok false) while main is in sight, and also while any session is
// stored. When accepted, its id is "microphone-" plus the identifier, its name goes to call_name,
// and the popup shows at 360x158 without focus. Acting on it removes the session, forwards the
// choice and hides the popup.
TEST_F(CallPopups, AMicrophonePromptOnlyIntoAnEmptyListWhileMainIsOutOfSight) {
  const std::string prompt = R"({"payload":{"identifier":"com.zoom","name":"Zoom"}})";
  EXPECT_EQ(call("show_microphone_prompt", prompt), "ok false");
  EXPECT_TRUE(session_ids().empty());
  hide_main();
  EXPECT_EQ(call("show_microphone_prompt", prompt), "ok true");
  // The stored id is the identifier with a "microphone-" prefix.
  EXPECT_EQ(session_ids(), std::vector<std::string>{"microphone-com.zoom"});
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0],
            R"(call-popup-data {"session_id":"microphone-com.zoom","kind":"microphone-prompt","call_name":"Zoom","call_number":null,"via_label":null,"start_timestamp":null,"direction":null,"is_muted":null,"is_on_hold":null,"is_reconnecting":null,"inviter":null,"meeting_name":null,"invite_message":null,"room_url":null,"message":null,"microphone_identifier":"com.zoom","should_auto_open":null})");
  EXPECT_EQ(popup_ops(), (std::vector<std::string>{"create_window", "set_size 360.0x158.0", "set_physical_position", "show"}));
  EXPECT_FALSE(window(kPopup)->focused);
  EXPECT_EQ(call("show_microphone_prompt", prompt), "ok false") << "one already open";
  EXPECT_TRUE(events().empty());

  // Even an empty choice ends the prompt.
  EXPECT_EQ(call("microphone_prompt_action", R"({"payload":["com.zoom",""]})"), "ok null");
  EXPECT_TRUE(session_ids().empty());
  EXPECT_EQ(events(), std::vector<std::string>{R"(microphone-prompt-action {"identifier":"com.zoom","choice":""})"});
  EXPECT_FALSE(window(kPopup)->visible);

  EXPECT_EQ(call("show_microphone_prompt", R"({"payload":["x"]})"),
            "err \"invalid args `payload` for command `show_microphone_prompt`: invalid length 1, expected struct "
            "MicrophonePromptPayload with 2 elements\"");
  EXPECT_EQ(call("show_microphone_prompt", R"({"payload":{"identifier":null,"name":"n"}})"),
            "err \"invalid args `payload` for command `show_microphone_prompt`: invalid type: null, expected a string\"");
  // An unknown identifier closes nothing and still answers ok.
  EXPECT_EQ(call("close_microphone_prompt", R"({"payload":{"identifier":""}})"), "ok null");
}

// A prompt or chat whose popup cannot be made must not stay stored: nothing
// else would ever remove it, and it would count as a call for good.
TEST_F(CallPopups, APromptOrChatWithoutAPopupIsWithdrawn) {
  // The popup can only be created once main is out of sight, so the injected failure is reached.
  hide_main();
  // From here every attempt to create the popup fails with "no display".
  app_->backend.inject_failure("create_window", std::string(kPopup), "no display");
  // The creation error reaches the page, and the prompt is taken back out of the list.
  EXPECT_EQ(call("show_microphone_prompt", R"({"payload":["m","M"]})"), R"(err "no display")");
  EXPECT_TRUE(session_ids().empty());
  EXPECT_EQ(show("c", "chat-message"), R"(err "no display")");
  EXPECT_TRUE(session_ids().empty());
  // A call stays stored: its end comes from the page.
  EXPECT_EQ(show("k", "incoming"), R"(err "no display")");
  EXPECT_EQ(session_ids(), std::vector<std::string>{"k"});
  // A nullopt message removes the injected failure.
  app_->backend.inject_failure("create_window", std::string(kPopup), std::nullopt);
}

// With main in sight a chat is accepted but not stored. Hidden, the first chat shows at 340x130
// without focus, and a second chat arriving meanwhile is not stored. The chat is removed exactly
// 5000 ms after it was shown. A call arriving during a chat remains after the chat's time runs
// out, and the popup is re-sized for the call.
TEST_F(CallPopups, AChatShowsForFiveSecondsWithoutFocusAndACallOutlastsIt) {
  EXPECT_EQ(show("c1", "chat-message"), "ok null");
  EXPECT_TRUE(session_ids().empty()) << "main in sight";
  hide_main();
  EXPECT_EQ(show("c1", "chat-message"), "ok null");
  EXPECT_EQ(popup_ops(), (std::vector<std::string>{"create_window", "set_size 340.0x130.0", "set_physical_position", "show"}));
  EXPECT_FALSE(window(kPopup)->focused);
  EXPECT_EQ(show("c2", "chat-message"), "ok null");
  EXPECT_EQ(session_ids(), std::vector<std::string>{"c1"}) << "a second chat waits for nothing";
  // 4999 ms is one short, so the chat is still stored; the next single millisecond removes it.
  ASSERT_TRUE(app_->backend.advance(std::chrono::milliseconds(4999)));
  EXPECT_EQ(session_ids(), std::vector<std::string>{"c1"});
  ASSERT_TRUE(app_->backend.advance(std::chrono::milliseconds(1)));
  EXPECT_TRUE(session_ids().empty());
  EXPECT_FALSE(window(kPopup)->visible);

  EXPECT_EQ(show("c3", "chat-message"), "ok null");
  // The chat has 3 s of its 5 s left when the call arrives.
  ASSERT_TRUE(app_->backend.advance(std::chrono::seconds(2)));
  EXPECT_EQ(show("k", "incoming"), "ok null");
  drain();
  ASSERT_TRUE(app_->backend.advance(std::chrono::seconds(3)));
  EXPECT_EQ(session_ids(), std::vector<std::string>{"k"});
  EXPECT_TRUE(window(kPopup)->visible);
  // These ops come from the chat's expiry, which re-sizes and re-places the popup for "k"; the
  // popup is neither hidden nor shown again.
  EXPECT_EQ(popup_ops(), (std::vector<std::string>{"set_size 320.0x200.0", "set_physical_position"}));
}

// Closing main while a call is stored keeps main visible but fully transparent, click-through and
// unable to take focus, and shows and focuses the popup. Main is never hidden. The opacity is set
// only on the first close, while deactivation, the activation policy and the tray menu repeat each
// time.
TEST_F(CallPopups, ClosingMainDuringACallTurnsItInvisibleInsteadOfHidingIt) {
  hide_main();
  EXPECT_EQ(show("a", "incoming"), "ok null");
  auto app = app_->handle();
  ASSERT_TRUE(app.get_window(kPopup)->hide());
  ASSERT_TRUE(app.get_window(config::kMainWindowLabel)->show());
  drain();
  // Closed twice, to check which steps repeat on a second close.
  for (int close = 0; close < 2; ++close) {
    SCOPED_TRACE(close);
    ASSERT_TRUE(app_->backend.user_close(std::string(config::kMainWindowLabel)));
    auto main = *window(config::kMainWindowLabel);
    EXPECT_TRUE(main.visible);
    EXPECT_EQ(main.opacity, 0.0);
    EXPECT_TRUE(main.ignore_cursor_events);
    EXPECT_FALSE(main.accept_focus);
    EXPECT_TRUE(window(kPopup)->visible);
    EXPECT_TRUE(window(kPopup)->focused);
    std::vector<std::string> ops;
    // Only these four ops are kept; hide is listed so the checks below prove main was not hidden.
    for (const auto& e : app_->backend.take_log()) {
      const std::string op = e.value("op", "");
      if (op == "set_opacity" || op == "deactivate_app" || op == "set_activation_policy" || op == "hide") ops.push_back(op);
    }
    if (close == 0) EXPECT_EQ(ops, (std::vector<std::string>{"set_opacity", "deactivate_app", "set_activation_policy"}));
    else EXPECT_EQ(ops, (std::vector<std::string>{"deactivate_app", "set_activation_policy"})) << "stealth once";
    auto e = events();
    EXPECT_NE(std::find(e.begin(), e.end(), R"(tray-set-menu "minimized")"), e.end());
  }
}

// Focusing a visible main hides the popup and sets the tray menu to "visible". Losing focus while
// main is still in sight leaves it hidden. Minimizing takes the focus away with main out of sight,
// which brings the popup back.
TEST_F(CallPopups, MainsFocusMovesTheCallWindowsAside) {
  hide_main();
  EXPECT_EQ(show("a", "incoming"), "ok null");
  EXPECT_TRUE(window(kPopup)->visible);
  auto app = app_->handle();
  ASSERT_TRUE(app.get_window(config::kMainWindowLabel)->show());
  drain();
  ASSERT_TRUE(app_->backend.user_focus(std::string(config::kMainWindowLabel), true));
  EXPECT_FALSE(window(kPopup)->visible);
  EXPECT_EQ(events(), std::vector<std::string>{R"(tray-set-menu "visible")"});
  ASSERT_TRUE(app_->backend.user_focus(std::string(config::kMainWindowLabel), false));
  EXPECT_FALSE(window(kPopup)->visible) << "main is still in sight";
  ASSERT_TRUE(app_->backend.user_focus(std::string(config::kMainWindowLabel), true));
  drain();
  // Minimizing takes the focus away with main out of sight.
  ASSERT_TRUE(app_->backend.user_minimize(std::string(config::kMainWindowLabel)));
  EXPECT_TRUE(window(kPopup)->visible) << "main lost the focus out of sight";
  auto e = events();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back(), R"(tray-set-menu "minimized")");
}

// A path counts as bundled when one of its components is a non-empty name followed by ".app" in
// lower case, even when that component is the last. An upper-case ".APP", a bare ".app" or an
// empty path does not count.
TEST(BundleRule, AnAppFolderAnywhereAboveTheExecutable) {
  const std::pair<const char*, bool> cases[] = {
      {"/Applications/Selka.app/Contents/MacOS/selka", true}, {"/opt/x.app", true},
      {"/usr/bin/selka", false}, {"/opt/Selka.APP/selka", false}, {"/opt/.app/selka", false}, {"", false}};
  for (auto [path, bundled] : cases) EXPECT_EQ(bundle_rule(path), bundled) << path;
}

// ---- races ---------------------------------------------------------------------

TEST_F(CallPopups, FiftyPromptsAtOnceStoreExactlyOne) {
  // Prompts are only accepted while main is out of sight, so without this all fifty would be
  // refused.
  hide_main();
  std::atomic<int> shown{0};
  std::vector<std::thread> threads;
  // The barrier releases all fifty threads together, so the shows truly overlap.
  std::barrier go(50);
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Each thread uses its own identifier, so only the one-prompt-at-a-time rule can refuse the
      // others.
      auto out = call("show_microphone_prompt", R"({"payload":["app)" + std::to_string(i) + R"(","n"]})");
      if (out == "ok true") ++shown;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(session_ids().size(), 1u);
}

// A chat and a call race for the popup a hundred times. The call must always end up last in the
// list, so the popup never shows the chat over the call. The popup persists across rounds, and
// only the list is cleared.
TEST_F(CallPopups, AChatAndACallAtOnceNeverLeaveTheChatCoveringTheCall) {
  hide_main();
  for (int round = 0; round < 100; ++round) {
    std::barrier go(2);
    std::thread chat([&] {
      go.arrive_and_wait();
      (void)show("chat", "chat-message");
    });
    std::thread incoming([&] {
      go.arrive_and_wait();
      (void)show("call", "incoming");
    });
    chat.join();
    incoming.join();
    auto ids = session_ids();
    ASSERT_EQ(ids.back(), "call") << "round " << round;
    clear();
  }
}

// A hundred calls race to create the popup while it does not exist yet. Every call must succeed
// and be stored, so none may fail on a popup being created at the same moment.
TEST_F(CallPopups, HundredCallsAtOnceBeforeThePopupExistsAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::barrier go(100);
  for (int i = 0; i < 100; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      if (show("s" + std::to_string(i), "incoming") == "ok null") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(session_ids().size(), 100u);
}

}  // namespace
}  // namespace selka::windows
