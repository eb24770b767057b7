/*
 * Exercises the background update check, check_for_app_update and install_app_update against the
 * scripted updater. The loop test drives a virtual clock, waiting after each attempt until the
 * worker has armed exactly one timer before advancing, then compares the recorded obtain and check
 * times in seconds from start. The check test feeds obtain errors, check errors and offered
 * versions and compares the answer and ok flag. The install test builds a fresh app per case and
 * checks the answer together with how far the updater got (checks, downloads, installs) and
 * whether a restart followed.
 */
#include <gtest/gtest.h>

#include "cmds_support.hpp"
#include "support/private_services.hpp"

namespace selka::cmds_test {
namespace {

class UpdateCheckTest : public TempHome {};

// The background task on the virtual clock: an attempt at start, then one
// 1800 s after each, through failures of every kind, until the first update
// is announced once.
TEST_F(UpdateCheckTest, LoopRetriesEvery1800SecondsAndAnnouncesOnce) {
  AppOptions options;
  options.virtual_clock = true;
  CmdsApp app(options);
  ASSERT_TRUE(app.ready());
  // Only present because the app was built with virtual_clock set.
  auto clock = app.backend.virtual_clock();
  ASSERT_TRUE(clock);
  auto& script = app.updater();
  const auto start = clock->now();

  // Attempt 1 (t=0): the updater cannot be obtained.
  {
    std::lock_guard lock(script.m);
    // An obtain failure ends the attempt before any check, so obtains rises while checks stays at
    // zero.
    script.obtain_error = "the updater public key is a placeholder";
  }
  app::spawn_update_check(app.handle());
  // The worker runs on its own thread, so the count is awaited instead of read at once.
  ASSERT_TRUE(script.wait_for([](auto& s) { return s.obtains == 1; }));
  // The worker arms its next wait once it is done with the attempt.
  auto settled = [&] {
    // Requires some timer to appear and then exactly one, so the clock is never advanced before
    // the worker has armed its next wait.
    return selka::testing::eventually([&] { return clock->pending() != 0; }) && clock->pending() == 1;
  };
  ASSERT_TRUE(settled());

  // Attempt 2 (t=1800): the check fails. Nothing happens just before.
  ASSERT_TRUE(app.backend.advance(1799s));
  // At 1799 s the second attempt has not yet run.
  EXPECT_EQ(script.obtains, 1);
  {
    std::lock_guard lock(script.m);
    script.obtain_error.reset();
    // Obtaining now succeeds, so this attempt reaches the check, which fails.
    script.check_error = "update manifest request failed: HTTP 404";
  }
  // The last second reaches 1800 s and starts attempt 2.
  ASSERT_TRUE(app.backend.advance(1s));
  ASSERT_TRUE(script.wait_for([](auto& s) { return s.checks == 1; }));
  ASSERT_TRUE(settled());

  // Attempt 3 (t=3600): no newer version.
  {
    std::lock_guard lock(script.m);
    script.check_error.reset();
  }
  ASSERT_TRUE(app.backend.advance(1800s));
  ASSERT_TRUE(script.wait_for([](auto& s) { return s.checks == 2; }));
  ASSERT_TRUE(settled());
  // No newer version means no event.
  EXPECT_TRUE(app.backend.take_events().empty());

  // Attempt 4 (t=5400): found and announced; the task ends.
  {
    std::lock_guard lock(script.m);
    // A prerelease with build metadata is passed through verbatim into the event.
    script.available = "2.1.0-beta.1+7";
  }
  ASSERT_TRUE(app.backend.advance(1800s));
  ASSERT_TRUE(script.wait_for([](auto& s) { return s.checks == 3; }));
  std::vector<backends::headless::EventRecord> events;
  // The event is emitted after the check returns, so it is polled for.
  ASSERT_TRUE(selka::testing::eventually([&] {
    events = app.backend.take_events();
    return !events.empty();
  }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].name, "update-available");
  EXPECT_EQ(events[0].payload_json, "\"2.1.0-beta.1+7\"");

  // Turns recorded time points into whole seconds since the start.
  auto seconds = [&](const std::vector<runtime::TimePoint>& times) {
    std::vector<std::chrono::seconds> at;
    for (auto t : times) at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start));
    return at;
  };
  EXPECT_EQ(seconds(script.obtain_times), (std::vector<std::chrono::seconds>{0s, 1800s, 3600s, 5400s}));
  // Check times lack 0 s because the first attempt failed before checking.
  EXPECT_EQ(seconds(script.check_times), (std::vector<std::chrono::seconds>{1800s, 3600s, 5400s}));

  // No further attempt, however long the application runs.
  ASSERT_TRUE(app.backend.advance(24h));
  // A short real sleep gives a stray worker time to act before the counts are read.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(script.obtains, 4);
  EXPECT_EQ(clock->pending(), 0u);
  EXPECT_TRUE(app.backend.take_events().empty());
  // Announcing never downloads or installs.
  EXPECT_TRUE(script.downloads_started == 0 && script.installs == 0);
}

TEST_F(UpdateCheckTest, CheckAnswersTheVersionNullOrTheText) {
  // A default app, without a virtual clock or setup options.
  CmdsApp app;
  auto& script = app.updater();
  struct Case {
    std::optional<std::string> obtain_error, check_error, available;
    bool ok;
    std::string answer;
  };
  // An obtain error wins even when a version is on offer.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, true, "null"},
      {std::nullopt, std::nullopt, "3.0.0", true, "\"3.0.0\""},
      {"the updater public key is empty", std::nullopt, "3.0.0", false, json_text("the updater public key is empty")},
      {std::nullopt, "invalid update manifest: missing field `version`", std::nullopt, false,
       json_text("invalid update manifest: missing field `version`")},
  };
  // Unlike installing, checking is not blocked by an open session.
  open_session("during-a-call", "incoming");  // a check is answered during a call
  for (const auto& c : cases) {
    {
      std::lock_guard lock(script.m);
      script.obtain_error = c.obtain_error;
      script.check_error = c.check_error;
      script.available = c.available;
    }
    auto out = app.call("check_for_app_update");
    EXPECT_EQ(out.ok, c.ok) << c.answer;
    EXPECT_EQ(out.payload_json, c.answer);
  }
  // Checking never starts a download.
  EXPECT_EQ(script.downloads_started, 0);
}

TEST_F(UpdateCheckTest, InstallOrderAndTexts) {
  struct Case {
    std::string name;
    std::optional<std::string> session_before;      // kind of a session open at the start
    bool session_during_download = false;           // a call begins while the archive downloads
    std::optional<std::string> available = "2.1.0";
    std::optional<std::string> download_error, install_error;
    std::string answer;
    int checks, downloads, installs;
    bool restarts = false;
  };
  // Reading the counts: an open session blocks before any check; a missing update stops after the
  // check; a bad signature stops after the download; a call that begins during the download blocks
  // before installing; a failed installation installs once but does not restart.
  const std::vector<Case> cases = {
      {"chat open", "chat-message", false, "2.1.0", {}, {}, json_text("Call active; update blocked"), 0, 0, 0},
      {"microphone prompt open", "microphone-prompt", false, "2.1.0", {}, {}, json_text("Call active; update blocked"),
       0, 0, 0},
      {"no update", {}, false, std::nullopt, {}, {}, json_text("No update available"), 1, 0, 0},
      {"bad signature", {}, false, "2.1.0", "update signature check failed: signature verification failed", {},
       json_text("update signature check failed: signature verification failed"), 1, 1, 0},
      {"call began during the download", {}, true, "2.1.0", {}, {}, json_text("Call active; update blocked"), 1, 1, 0},
      {"install fails", {}, false, "2.1.0", {}, "update installation failed: disk full",
       json_text("update installation failed: disk full"), 1, 1, 1},
      {"installed", {}, false, "2.1.0", {}, {}, "null", 1, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sessions are opened before the app exists, so state must be cleared per case.
    reset_process_state();
    if (c.session_before) open_session("s", *c.session_before);
    AppOptions options;
    options.updater->available = c.available;
    options.updater->download_error = c.download_error;
    if (c.install_error) options.updater->install_results.push_back(c.install_error);
    // Opens a call session mid-download, after the first session test has already passed.
    if (c.session_during_download) options.updater->during_download = [] { open_session("late", "incoming"); };
    CmdsApp app(options);
    (void)app.backend.take_log();
    auto out = app.call("install_app_update");
    EXPECT_EQ(out.payload_json, c.answer);
    // ok is true exactly when the answer is null.
    EXPECT_EQ(out.ok, c.answer == "null");
    EXPECT_EQ(app.updater().checks, c.checks);
    EXPECT_EQ(app.updater().downloads, c.downloads);
    EXPECT_EQ(app.updater().installs, c.installs);
    if (c.restarts) {
      // Installation and restart complete asynchronously, so the app is waited on before the
      // installed list is read.
      app.wait_finished();
      EXPECT_EQ(app.updater().installed, std::vector<std::string>{"2.1.0"});
    }
    EXPECT_EQ(app.take_ops("restart").size(), c.restarts ? 1u : 0u);
  }
}

}  // namespace
}  // namespace selka::cmds_test
