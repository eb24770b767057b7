// "main" brought forward, hidden from the user, and in and out of stealth
// capture, through the page commands of the whole program on the headless
// shell.
#include <gtest/gtest.h>

#include <thread>

#include "config/window_labels.hpp"
#include "support/on_main.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "windows/call_session.hpp"
#include "windows/main_window.hpp"

namespace selka::windows {
namespace {

using selka::testing::RunningApp;

class MainWindowStates : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Process-wide state a previous test may have left behind.
    IS_STEALTH_CAPTURE_ACTIVE = false;
    clear_sessions();
    app_ = std::make_unique<RunningApp>(std::vector<std::string>{"selka"}, backends::headless::Options{.virtual_clock = true});
    ASSERT_TRUE(app_->ready());
    (void)app_->backend.take_log();
  }
  void TearDown() override {
    app_.reset();
    clear_sessions();
    IS_STEALTH_CAPTURE_ACTIVE = false;
    TempHome::TearDown();
  }

  static void clear_sessions() { ACTIVE_CALL_SESSIONS.lock()->remove_if([](const ShowCallPayload&) { return true; }); }
  static void open_session() {
    ShowCallPayload p;
    p.session_id = "s1";
    p.kind = "incoming";
    upsert_call_session(p);
  }

  backends::headless::WindowState main() {
    auto w = app_->backend.window_state(config::kMainWindowLabel);
    EXPECT_TRUE(w && *w);
    return (w && *w) ? **w : backends::headless::WindowState{};
  }
  std::string answer(std::string command) {
    auto out = app_->call(std::move(command));
    return (out.ok ? "ok " : "err ") + out.payload_json;
  }
  // The requests made of "main" since the last look, as "op" texts; the
  // offline check may navigate it at any time and is left out.
  std::vector<std::string> main_ops() {
    std::vector<std::string> out;
    for (const auto& e : app_->backend.take_log())
      if (e.value("window", "") == config::kMainWindowLabel && e.value("op", "") != "navigate") {
        std::string line = e.value("op", "");
        for (const char* key : {"alpha", "ignore", "accept"})
          if (e.contains(key)) line += " " + json::write_compact(e[key]);
        out.push_back(line);
      }
    return out;
  }
  void hide_main_by_closing() {
    ASSERT_TRUE(app_->backend.user_close(std::string(config::kMainWindowLabel)));
    (void)app_->backend.take_log();
    ASSERT_FALSE(main().visible);
  }

  std::unique_ptr<RunningApp> app_;
};

TEST_F(MainWindowStates, HiddenFollowsWhatTheUserCanSee) {
  EXPECT_EQ(answer("is_main_window_hidden"), "ok false");
  ASSERT_TRUE(app_->backend.user_minimize(std::string(config::kMainWindowLabel)));
  EXPECT_EQ(answer("is_main_window_hidden"), "ok true");
  // Bringing main forward never unminimizes it; the app-command path does.
  EXPECT_EQ(answer("show_main_window"), "ok null");
  EXPECT_EQ(answer("is_main_window_hidden"), "ok true");
  show_main_window_for_command(app_->handle());
  EXPECT_EQ(answer("is_main_window_hidden"), "ok false");
  hide_main_by_closing();
  EXPECT_EQ(answer("is_main_window_hidden"), "ok true");
}

TEST_F(MainWindowStates, ForCommandUnminimizesAfterTheShowFromAnyThread) {
  ASSERT_TRUE(app_->backend.user_minimize(std::string(config::kMainWindowLabel)));
  (void)app_->backend.take_log();
  show_main_window_for_command(app_->handle());  // the test's thread is not the main thread
  EXPECT_EQ(main_ops(), (std::vector<std::string>{"show", "set_focus", "unminimize"}));
  show_main_window_for_command(app_->handle());
  EXPECT_EQ(main_ops(), (std::vector<std::string>{"show", "set_focus"}));
}

TEST_F(MainWindowStates, CaptureOfAShownMainAnswersFalseAndTouchesNothing) {
  EXPECT_EQ(answer("begin_hidden_window_capture"), "ok false");
  EXPECT_EQ(main_ops(), std::vector<std::string>{});
  EXPECT_FALSE(IS_STEALTH_CAPTURE_ACTIVE);
}

TEST_F(MainWindowStates, StealthCaptureHidesMainFromTheUserUntilNoSessionIsLeft) {
  hide_main_by_closing();
  EXPECT_EQ(answer("begin_hidden_window_capture"), "ok true");
  EXPECT_EQ(answer("begin_hidden_window_capture"), "ok true");
  // Only the first capture task changes the window.
  EXPECT_EQ(main_ops(), (std::vector<std::string>{"set_opacity 0.0", "set_ignore_cursor_events true",
                                                  "set_accept_focus false", "order_front"}));
  auto m = main();
  EXPECT_TRUE(m.visible);
  EXPECT_FALSE(m.focused);
  EXPECT_EQ(m.opacity, 0.0);
  EXPECT_TRUE(m.ignore_cursor_events);
  EXPECT_EQ(answer("is_main_window_hidden"), "ok true");
  // A click on it cannot give it the focus.
  ASSERT_TRUE(app_->backend.user_focus(std::string(config::kMainWindowLabel), true));
  EXPECT_FALSE(main().focused);

  open_session();
  EXPECT_EQ(answer("end_hidden_window_capture"), "ok null");
  EXPECT_EQ(main_ops(), std::vector<std::string>{});
  EXPECT_TRUE(IS_STEALTH_CAPTURE_ACTIVE);

  clear_sessions();
  EXPECT_EQ(answer("end_hidden_window_capture"), "ok null");
  EXPECT_EQ(main_ops(), (std::vector<std::string>{"hide", "set_opacity 1.0", "set_ignore_cursor_events false",
                                                  "set_accept_focus true"}));
  m = main();
  EXPECT_FALSE(m.visible);
  EXPECT_EQ(m.opacity, 1.0);
  EXPECT_FALSE(m.ignore_cursor_events);
  EXPECT_TRUE(m.accept_focus);
  EXPECT_EQ(answer("end_hidden_window_capture"), "ok null");
  EXPECT_EQ(main_ops(), std::vector<std::string>{});
}

TEST_F(MainWindowStates, ShowingMainEndsStealthSoALaterEndLeavesItShown) {
  hide_main_by_closing();
  EXPECT_EQ(answer("begin_hidden_window_capture"), "ok true");
  (void)main_ops();
  EXPECT_EQ(answer("show_main_window"), "ok null");
  EXPECT_EQ(main_ops(), (std::vector<std::string>{"set_opacity 1.0", "set_ignore_cursor_events false",
                                                  "set_accept_focus true", "show", "set_focus"}));
  EXPECT_FALSE(IS_STEALTH_CAPTURE_ACTIVE);
  EXPECT_EQ(answer("is_main_window_hidden"), "ok false");
  EXPECT_EQ(answer("end_hidden_window_capture"), "ok null");
  EXPECT_EQ(main_ops(), std::vector<std::string>{});
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().focused);
}

TEST_F(MainWindowStates, AFailedHandOffIsTheCaptureCommandsAnswer) {
  app_->backend.inject_failure("run_on_main", "", "the main thread is gone");
  // A shown main needs no hand-off.
  EXPECT_EQ(answer("begin_hidden_window_capture"), "ok false");
  EXPECT_EQ(answer("end_hidden_window_capture"), R"(err "the main thread is gone")");
  app_->backend.inject_failure("run_on_main", "", std::nullopt);
  hide_main_by_closing();
  app_->backend.inject_failure("run_on_main", "", "the main thread is gone");
  EXPECT_EQ(answer("begin_hidden_window_capture"), R"(err "the main thread is gone")");
  EXPECT_FALSE(IS_STEALTH_CAPTURE_ACTIVE);
  app_->backend.inject_failure("run_on_main", "", std::nullopt);
}

// The command saw main hidden, but a show queued before its task ran first:
// the task must not make the now visible main transparent.
TEST_F(MainWindowStates, TheCaptureTaskLooksAgainOnTheMainThread) {
  auto app = app_->handle();
  auto run_task = [&] { selka::testing::on_main(app, [&] { capture_if_still_hidden(app); }); };
  run_task();  // main is shown
  EXPECT_FALSE(IS_STEALTH_CAPTURE_ACTIVE);
  EXPECT_EQ(main_ops(), std::vector<std::string>{});
  EXPECT_EQ(main().opacity, 1.0);
  ASSERT_TRUE(app_->backend.user_minimize(std::string(config::kMainWindowLabel)));
  run_task();
  EXPECT_TRUE(IS_STEALTH_CAPTURE_ACTIVE);
  EXPECT_EQ(main().opacity, 0.0);
}

// A worker begins the capture while another brings main forward: whatever
// the order, main never ends up shown and transparent.
TEST_F(MainWindowStates, ACaptureRacingAShowNeverLeavesAVisibleMainTransparent) {
  auto app = app_->handle();
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(app.get_window(config::kMainWindowLabel)->hide());
    std::thread capture([app] { (void)begin_hidden_window_capture(app); });
    std::thread show([app] { show_main_window_impl(app); });
    capture.join();
    show.join();
    (void)main_ops();  // lets the main thread finish what the two queued
    auto m = main();
    ASSERT_TRUE(m.visible);
    ASSERT_EQ(m.opacity, 1.0) << "round " << round;
    ASSERT_FALSE(IS_STEALTH_CAPTURE_ACTIVE) << "round " << round;
  }
}

}  // namespace
}  // namespace selka::windows
