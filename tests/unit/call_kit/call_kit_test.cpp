// Call reporting end to end: the page's sessions through the real bridge,
// the simulated system side answering, ending, resetting and moving audio,
// and the activities handed to the program to continue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include "platform/facilities.hpp"
#include "call_kit/call_kit.hpp"
#include "platform/call_provider/call_provider.hpp"
#include "spotlight/spotlight.hpp"
#include "support/on_main.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "windows/integrations.hpp"

namespace selka::call_kit {
namespace {

using selka::testing::RunningApp;
namespace calls = platform::call_provider;

// Builds the arguments of show_call_window; extra is spliced in raw after kind, so it must begin
// with a comma, and nothing is escaped. For example, session("s1", "incoming",
// R"(,"callName":"Ann")") gives {"payload":{"sessionId":"s1","kind":"incoming","callName":"Ann"}}.
std::string session(std::string_view id, std::string_view kind, std::string extra = "") {
  return R"({"payload":{"sessionId":")" + std::string(id) + R"(","kind":")" + std::string(kind) + "\"" + extra +
         "}}";
}

class CallKit : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    app_ = std::make_unique<RunningApp>(std::vector<std::string>{"selka"});
    ASSERT_TRUE(app_->ready());
    // Donations are gathered under m_, and the test reads them under the same lock.
    calls::set_donation_sink([this](const calls::Donation& d) {
      std::lock_guard l(m_);
      donations_.push_back(d);
    });
    // Every test starts bundled; the unbundled test calls start again with false.
    start(true);
  }
  // The sink is cleared last because its lambda captures this, and a donation after the fixture is
  // gone would otherwise write into a destroyed vector.
  void TearDown() override {
    app_.reset();
    reset();
    provider_scope_.reset();
    calls::set_donation_sink(nullptr);
    TempHome::TearDown();
  }
  // Starts call reporting afresh, bundled or not, with the simulator as the
  // system's provider.
  void start(bool bundled) {
    // Earlier state and the previous scope are both dropped before the new scope is emplaced, so a
    // second start does not stack two scopes for the same provider.
    reset();
    provider_scope_.reset();
    provider_scope_.emplace(platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.call_provider = provider_; }));
    windows::IntegrationHooks hooks;
    hooks.report_call = report_call;
    hooks.report_call_ended = report_call_ended;
    hooks.is_bundled = [bundled] { return bundled; };
    // The report functions and the bundled predicate go in as hooks, so the bundled answer here is
    // fixed by the argument, not by where the test binary lies.
    windows::register_program_integration_hooks(app_->handle(), std::move(hooks));
    // Init runs on the main thread; whatever it logs or emits is thrown away right after, so each
    // test sees only what its own commands cause.
    on_main([](shell::ShellHandle app) { init(app); });
    (void)provider_->take_log();
    (void)app_->backend.take_events();
  }
  void on_main(const std::function<void(shell::ShellHandle)>& fn) { selka::testing::on_main(app_->handle(), fn); }
  // Yields "ok " or "err " followed by the reply's JSON, after an empty main-thread round trip.
  std::string call(std::string command, std::string args) {
    auto out = app_->call(std::move(command), std::move(args));
    on_main([](shell::ShellHandle) {});  // what the command posted has run
    return (out.ok ? "ok " : "err ") + out.payload_json;
  }
  // The page's events of this module, as "target name payload".
  std::vector<std::string> events() {
    // Only the three event names this module sends are kept, each as target, name and payload,
    // with "null" for an absent payload.
    std::vector<std::string> out;
    for (const auto& e : app_->backend.take_events())
      if (e.name == "call-action" || e.name == "callkit-audio-session" || e.name == "make-call")
        out.push_back(e.target + " " + e.name + " " + e.payload_json.value_or("null"));
    return out;
  }
  // Taking the log drains it, so each read holds only what happened since the last one.
  std::vector<std::string> system_log() { return provider_->take_log(); }
  // The system side, on the main thread where the system calls the delegate.
  void system(std::function<void(calls::SimulatedProvider&)> fn) {
    // Capturing fn by reference holds only because on_main waits until the call has run.
    on_main([&](shell::ShellHandle) { fn(*provider_); });
  }
  // "none" stands for a session that has no UUID paired with it.
  std::string uuid_of(const std::string& id) { return uuid_for_session(id).value_or("none"); }

  std::unique_ptr<RunningApp> app_;
  // One simulator per fixture, shared by every start, so a restart keeps the same provider and its
  // log.
  std::shared_ptr<calls::SimulatedProvider> provider_ = std::make_shared<calls::SimulatedProvider>();
  std::optional<platform::FacilitiesScope> provider_scope_;
  std::mutex m_;
  std::vector<calls::Donation> donations_;
};

TEST(CallUuids, AreUpperCaseTextThatParsesBack) {
  // Upper-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined by dashes.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  auto a = calls::new_uuid_text(), b = calls::new_uuid_text();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(calls::uuid_parses(a));
  EXPECT_FALSE(calls::uuid_parses("not-a-uuid"));
  // One extra character is enough to fail parsing.
  EXPECT_FALSE(calls::uuid_parses(a + "0"));
}

// The installed-program rule: <prefix>/bin/selka, or the program folder's
// <prefix>/lib/selka/program/selka, whose prefix holds the desktop entry, or
// the bundle rule; the path is chosen by the test.
TEST(Bundled, InstalledProgramOrBundleRuleOverTheChosenPath) {
  // The prefix holds the applications folder with a desktop entry, while bare has a bin folder and
  // nothing else, so a program there fails the installed-program rule.
  testing::TempDir dir{"prefix"};
  const auto prefix = dir.path() / "usr";
  std::filesystem::create_directories(prefix / "share" / "applications");
  std::filesystem::create_directories(dir.path() / "bare" / "bin");
  std::ofstream(prefix / "share" / "applications" / "com.drennet.selka.desktop") << "[Desktop Entry]\n";
  std::filesystem::create_directories(prefix / "share" / "applications" / "selka.desktop");
  // Only bin/selka and lib/selka/program/selka under the prefix, and the path inside an .app
  // bundle, count as bundled; each near miss differs from them in one part of the path.
  const std::vector<std::pair<std::filesystem::path, bool>> cases = {
      {prefix / "bin" / "selka", true},
      {prefix / "lib" / "selka" / "program" / "selka", true},
      {prefix / "bin" / "selka-harness", false},
      {prefix / "libexec" / "selka", false},
      {prefix / "lib" / "selka" / "selka", false},
      {prefix / "lib" / "other" / "program" / "selka", false},
      {prefix / "share" / "selka" / "program" / "selka", false},
      {dir.path() / "bare" / "bin" / "selka", false},
      {"/Applications/Selka.app/Contents/MacOS/selka", true},
      {"/opt/build/selka", false},
  };
  for (const auto& [path, bundled] : cases) {
    windows::set_executable_path(path);
    EXPECT_EQ(windows::running_executable_is_bundled(), bundled) << path;
  }
  // The override is cleared so later tests go back to the real executable path.
  windows::set_executable_path({});
}

// The log line is kind, UUID, number and name.
TEST_F(CallKit, IncomingAnsweredInTheSystemUiReachesMainAsCallAction) {
  ASSERT_EQ(call("show_call_window", session("s1", "incoming", R"(,"callNumber":"+1 555","callName":"Ann")")),
            "ok null");
  const std::string u = uuid_of("s1");
  EXPECT_EQ(system_log(), std::vector<std::string>{"incoming " + u + " +1 555 Ann"});
  system([&](auto& p) { p.user_answers(u); });
  EXPECT_EQ(events(), std::vector<std::string>{R"(main call-action {"action":"answer","session_id":"s1"})"});
  system([&](auto& p) { p.user_ends(u); });
  EXPECT_EQ(events(), std::vector<std::string>{R"(main call-action {"action":"hangup","session_id":"s1"})"});
  // The pair stays until the page closes the session.
  EXPECT_EQ(uuid_of("s1"), u);
}

// With no number the session id becomes the handle and "-" stands for the missing name; a repeated
// show, and even a change of kind to outgoing, neither reports again nor changes the UUID.
TEST_F(CallKit, HandleFallsBackToTheSessionIdAndASecondReportIsIgnored) {
  ASSERT_EQ(call("show_call_window", session("s1", "incoming")), "ok null");
  const std::string u = uuid_of("s1");
  EXPECT_EQ(system_log(), std::vector<std::string>{"incoming " + u + " s1 -"});
  ASSERT_EQ(call("show_call_window", session("s1", "incoming")), "ok null");
  ASSERT_EQ(call("show_call_window", session("s1", "outgoing")), "ok null");
  EXPECT_EQ(system_log(), std::vector<std::string>{});
  EXPECT_EQ(uuid_of("s1"), u);
}

// Going from incoming to established with direction incoming asks the system for one answer; the
// answer is not echoed back to main as a call-action, and the mark set for it is used up once it
// is performed.
TEST_F(CallKit, PageAnswerIsOneTransactionWithNoEchoAndItsMarkIsConsumed) {
  ASSERT_EQ(call("show_call_window", session("s1", "incoming")), "ok null");
  const std::string u = uuid_of("s1");
  (void)system_log();
  ASSERT_EQ(call("show_call_window", session("s1", "established", R"(,"direction":"incoming")")), "ok null");
  EXPECT_EQ(system_log(), std::vector<std::string>{"answer " + u});
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_TRUE(LOCALLY_ANSWERED_UUIDS.lock()->empty());
}

TEST_F(CallKit, CloseReportsTheEndOnceAndClearsAnUnperformedAnswerMark) {
  ASSERT_EQ(call("show_call_window", session("s1", "incoming")), "ok null");
  const std::string u = uuid_of("s1");
  // With transactions refused the answer is never performed, so its mark survives until close.
  system([](auto& p) { p.refuse_transactions(true); });
  ASSERT_EQ(call("show_call_window", session("s1", "established", R"(,"direction":"incoming")")), "ok null");
  (void)system_log();
  // The system never performed the answer: the mark is still there.
  EXPECT_EQ(*LOCALLY_ANSWERED_UUIDS.lock(), std::vector<std::string>{u});
  ASSERT_EQ(call("close_call_window", R"({"payload":{"sessionId":"s1"}})"), "ok null");
  // Close reports the end once, drops the pairing and clears the leftover mark; a second close
  // finds nothing and logs nothing.
  EXPECT_EQ(system_log(), std::vector<std::string>{"ended " + u + " 2"});
  EXPECT_TRUE(LOCALLY_ANSWERED_UUIDS.lock()->empty());
  EXPECT_EQ(uuid_of("s1"), "none");
  ASSERT_EQ(call("close_call_window", R"({"payload":{"sessionId":"s1"}})"), "ok null");
  EXPECT_EQ(system_log(), std::vector<std::string>{});
}

// An outgoing call logs start, connecting and connected; o2 has only a name, so only o1 is
// donated, with its number as both fields.
TEST_F(CallKit, OutgoingStartsConnectsAndIsDonatedOnlyWithANumber) {
  ASSERT_EQ(call("show_call_window", session("o1", "outgoing", R"(,"callNumber":"+44 20")")), "ok null");
  const std::string u = uuid_of("o1");
  ASSERT_EQ(call("show_call_window", session("o1", "established", R"(,"direction":"outgoing","callNumber":"+44 20")")),
            "ok null");
  EXPECT_EQ(system_log(), (std::vector<std::string>{"start " + u + " +44 20", "connecting " + u, "connected " + u}));
  ASSERT_EQ(call("show_call_window", session("o2", "outgoing")), "ok null");
  ASSERT_EQ(call("show_call_window", session("o2", "established", R"(,"direction":"outgoing","callName":"Bo")")),
            "ok null");
  std::lock_guard l(m_);
  EXPECT_EQ(donations_, (std::vector<calls::Donation>{{"+44 20", "+44 20"}}));
}

// Kinds must match exactly: case or surrounding spaces leave the session unpaired, and an
// established state without the exact direction "incoming" sends no answer and sets no mark.
TEST_F(CallKit, OnlyExactKindsAndDirectionsAreReported) {
  for (std::string kind : {"Incoming", " incoming", "incoming ", "OUTGOING", "chat-message"}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(call("show_call_window", session("k", kind)), "ok null");
    EXPECT_EQ(uuid_of("k"), "none");
  }
  ASSERT_EQ(call("show_call_window", session("k", "incoming")), "ok null");
  (void)system_log();
  for (std::string extra : {"", R"(,"direction":"Incoming")", R"(,"direction":"inbound")"}) {
    ASSERT_EQ(call("show_call_window", session("k", "established", extra)), "ok null");
  }
  EXPECT_EQ(system_log(), std::vector<std::string>{});
  EXPECT_TRUE(LOCALLY_ANSWERED_UUIDS.lock()->empty());
}

// After the provider resets, user actions on the old UUID reach nothing; the next show of the same
// session id gets a new UUID and is reported as a new call.
TEST_F(CallKit, AfterAResetActionsAreSilentAndTheSessionIsANewCall) {
  ASSERT_EQ(call("show_call_window", session("s1", "incoming")), "ok null");
  const std::string u = uuid_of("s1");
  system([&](auto& p) {
    p.reset();
    p.user_ends(u);
    p.user_answers(u);
  });
  EXPECT_EQ(events(), std::vector<std::string>{});
  ASSERT_EQ(call("close_call_window", R"({"payload":{"sessionId":"s1"}})"), "ok null");
  (void)system_log();
  ASSERT_EQ(call("show_call_window", session("s1", "incoming")), "ok null");
  EXPECT_NE(uuid_of("s1"), u);
  EXPECT_EQ(system_log().size(), 1u);
}

// Each change of the audio session reaches main as its own event, with a null detail.
TEST_F(CallKit, AudioSessionPayloadsByteForByte) {
  system([](auto& p) {
    p.activate_audio();
    p.deactivate_audio();
  });
  EXPECT_EQ(events(), (std::vector<std::string>{R"(main callkit-audio-session {"detail":null,"state":"activated"})",
                                                R"(main callkit-audio-session {"detail":null,"state":"deactivated"})"}));
}

// Unbundled, the UUID pairing and the answer mark are still kept and cleared as usual, but the
// provider hears nothing.
TEST_F(CallKit, UnbundledKeepsTheBookkeepingButReportsNothing) {
  start(false);
  ASSERT_EQ(call("show_call_window", session("s1", "incoming")), "ok null");
  ASSERT_NE(uuid_of("s1"), "none");
  ASSERT_EQ(call("show_call_window", session("s1", "established", R"(,"direction":"incoming")")), "ok null");
  EXPECT_EQ(LOCALLY_ANSWERED_UUIDS.lock()->size(), 1u);
  ASSERT_EQ(call("close_call_window", R"({"payload":{"sessionId":"s1"}})"), "ok null");
  EXPECT_EQ(system_log(), std::vector<std::string>{});
  EXPECT_EQ(uuid_of("s1"), "none");
  EXPECT_TRUE(LOCALLY_ANSWERED_UUIDS.lock()->empty());
}

TEST_F(CallKit, StartCallActivitySendsTheNumberVerbatimAndShowsMain) {
  (void)app_->take_ops("present");
  bool handled = false;
  // The second field lists handles; only the first, "(+1) 555 abc", is sent, unchanged.
  UserActivity a{std::string(START_CALL_ACTIVITY), std::vector<std::optional<std::string>>{"(+1) 555 abc", "2"}, {}};
  on_main([&](shell::ShellHandle) { handled = continue_user_activity(&a); });
  EXPECT_TRUE(handled);
  EXPECT_EQ(events(), std::vector<std::string>{R"(main make-call {"number":"(+1) 555 abc"})"});
  EXPECT_FALSE(app_->take_ops("present").empty());
}

TEST_F(CallKit, UnhandledActivitiesFallThroughToThePreviousHandler) {
  std::vector<std::string> seen;
  spotlight::reset_open_state();
  // The previous handler records each activity it is given, "none" for a null one, and claims it
  // handled it.
  set_previous_activity_handler([&](const UserActivity* a) {
    seen.push_back(a ? a->activity_type : "none");
    return true;
  });
  // A foreign type, start-call activities with no handle list, an empty list, a null or empty
  // first handle, and a search item with an empty identifier all fall through.
  const std::vector<UserActivity> passed = {
      {"NSUserActivityTypeBrowsingWeb", std::nullopt, std::nullopt},
      {std::string(START_CALL_ACTIVITY), std::nullopt, std::nullopt},
      {std::string(START_CALL_ACTIVITY), std::vector<std::optional<std::string>>{}, std::nullopt},
      {std::string(START_CALL_ACTIVITY), std::vector<std::optional<std::string>>{std::nullopt, "1"}, std::nullopt},
      {std::string(START_CALL_ACTIVITY), std::vector<std::optional<std::string>>{""}, std::nullopt},
      {std::string(SEARCH_ITEM_ACTIVITY), std::nullopt, std::string("")},
  };
  on_main([&](shell::ShellHandle) {
    for (const auto& a : passed) EXPECT_TRUE(continue_user_activity(&a));
    EXPECT_TRUE(continue_user_activity(nullptr));
    // A search item with an identifier is handled here and not passed on.
    UserActivity search{std::string(SEARCH_ITEM_ACTIVITY), std::nullopt, std::string("item-7")};
    EXPECT_TRUE(continue_user_activity(&search));
  });
  // One more than the list, for the null activity; the search item is not among them.
  EXPECT_EQ(seen.size(), passed.size() + 1);
  EXPECT_EQ(seen.front(), "NSUserActivityTypeBrowsingWeb");
  // Delivered to the search index's hand-over: the page has not asked yet,
  // so it waits there.
  EXPECT_EQ(spotlight::spotlight_take_pending_open(), std::optional<std::string>("item-7"));
  spotlight::reset_open_state();
  EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(CallKit, WithoutAPreviousHandlerAnUnhandledActivityIsDeclined) {
  UserActivity other{"something.else", std::nullopt, std::nullopt};
  bool handled = true;
  on_main([&](shell::ShellHandle) { handled = continue_user_activity(&other); });
  // With no previous handler to pass it to, an activity of an unknown type is reported as not
  // handled.
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace selka::call_kit
