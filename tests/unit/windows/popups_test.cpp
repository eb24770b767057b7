// The four popups: made hidden with their settings on first use, the same
// window afterwards, the call popup made ahead of time, and the status
// popup's marker across runs.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "config/window_labels.hpp"
#include "support/headless_app.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "util/paths.hpp"
#include "windows/popups.hpp"
#include "windows/status_popup.hpp"

namespace selka::windows {
namespace {

using selka::testing::RunningApp;
using backends::headless::WindowState;

// Fixture giving each test a fresh temporary home and a running app with a virtual clock.
// TempHome::SetUp runs before start(), and app_ is reset before TempHome::TearDown, so the app's
// whole life falls inside the temporary home's.
class Popups : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    start();
  }
  void TearDown() override {
    app_.reset();
    TempHome::TearDown();
  }
  void start() {
    // With the virtual clock, time moves only when a test calls advance, which is what lets the
    // prewarm test stop at exactly 3999 and 4000 ms.
    app_ = std::make_unique<RunningApp>(std::vector<std::string>{"selka"}, backends::headless::Options{.virtual_clock = true});
    // ASSERT_TRUE here returns only from start(), not from the test. The start-up log is then
    // discarded, so operation counts in a test begin from zero.
    ASSERT_TRUE(app_->ready());
    (void)app_->backend.take_log();
  }
  // The old app must exit with code 0 and is destroyed before the new one starts, so only files
  // such as the status marker carry state across.
  void restart() {
    EXPECT_EQ(app_->exit(), 0);
    app_.reset();
    start();
  }

  // The outer value must be present. The inner optional is empty when no window has that label,
  // which tests use to check that a window was not made.
  std::optional<WindowState> window(std::string_view label) {
    auto w = app_->backend.window_state(label);
    EXPECT_TRUE(w.has_value());
    return w ? *w : std::nullopt;
  }
  // take_ops drains the log, so each call counts only the create_window operations since the
  // previous call or since start.
  std::size_t creations() { return app_->take_ops("create_window").size(); }
  // A null result reads "ok null", and an error string keeps its JSON quotes, as in err "no
  // display".
  std::string answer(std::string_view from, std::string command) {
    auto out = app_->call_from(std::string(from), std::move(command));
    return (out.ok ? "ok " : "err ") + out.payload_json;
  }
  // Dereferences the data folder unchecked, so it is only usable while HOME or XDG_DATA_HOME gives
  // one.
  static std::filesystem::path marker() { return *util::application_data_dir() / "status-popup-open"; }

  std::unique_ptr<RunningApp> app_;
};

TEST_F(Popups, EachPopupIsMadeHiddenWithItsSettingsOnce) {
  struct Case {
    std::string_view label;
    std::uint32_t width, height;
    std::string_view user_agent;
    bool centered;
  };
  const Case cases[] = {
      {config::kCallPopupLabel, 300, 210, "selka-call-popup", false},
      {config::kSearchPopupLabel, 400, 400, "selka-search", true},
      {config::kStatusPopupLabel, 280, 380, "selka-status", true},
      {config::kMenubarPopoverLabel, 272, 352, "selka-popover", false},
  };
  // Every case goes through the same two steps: a first call that must create exactly one hidden,
  // unfocused window, and a second call that must return that same window.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto made = ensure_popup_window(app_->handle(), c.label);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->label(), c.label);
    auto w = window(c.label);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->visible);
    EXPECT_FALSE(w->focused);
    EXPECT_EQ(w->size.width, c.width);
    EXPECT_EQ(w->size.height, c.height);
    // The application's own address, nothing added.
    EXPECT_EQ(w->url, "https://selka.example/");
    const auto& s = w->settings;
    EXPECT_EQ(s.user_agent, c.user_agent);
    EXPECT_EQ(s.centered, c.centered);
    EXPECT_FALSE(s.resizable);
    EXPECT_FALSE(s.decorations);
    EXPECT_TRUE(s.transparent);
    EXPECT_TRUE(s.always_on_top);
    EXPECT_TRUE(s.visible_on_all_workspaces);
    EXPECT_TRUE(s.skip_taskbar);
    EXPECT_TRUE(s.accept_first_mouse);
    EXPECT_FALSE(s.focused);
    EXPECT_TRUE(s.title.empty());
    // Because creations() drains, each of the four cases is checked to have caused exactly one
    // creation of its own.
    EXPECT_EQ(creations(), 1u);

    // Moved by someone: the second call hands it back untouched.
    ASSERT_TRUE(app_->backend.user_move(std::string(c.label), {5, 6}));
    auto again = ensure_popup_window(app_->handle(), c.label);
    ASSERT_TRUE(again);
    // Equal impl means the same underlying window, not a fresh one under the same label.
    EXPECT_EQ(again->impl(), made->impl());
    // The x of 5 set by user_move survives, so the second call neither recentres nor moves the
    // window.
    EXPECT_EQ(window(c.label)->position.x, 5);
    EXPECT_EQ(creations(), 0u);
  }
}

TEST_F(Popups, CentredPopupsSitInTheMiddleOfThePrimaryWorkArea) {
  // The default monitor: 1920x1080 with a 40 pixel panel at the bottom.
  ASSERT_TRUE(ensure_popup_window(app_->handle(), config::kSearchPopupLabel));
  auto w = window(config::kSearchPopupLabel);
  ASSERT_TRUE(w);
  // Worked: (1920 - 400) / 2 = 760. For y, the work area is 1080 minus the 40 pixel panel, so
  // (1040 - 400) / 2 = 320.
  EXPECT_EQ(w->position.x, (1920 - 400) / 2);
  EXPECT_EQ(w->position.y, (1040 - 400) / 2);
}

TEST_F(Popups, OtherLabelsAreFoundButNeverMade) {
  // A label outside the four popups fails with this exact text, and nothing is created.
  auto unknown = ensure_popup_window(app_->handle(), "call_popup");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown popup window: call_popup");
  EXPECT_EQ(creations(), 0u);
  // The main window already exists from start, so it is returned even though it is not a popup.
  auto main = ensure_popup_window(app_->handle(), config::kMainWindowLabel);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->label(), config::kMainWindowLabel);
}

TEST_F(Popups, AFailedBuildGivesTheShellsTextAndTheNextCallTriesAgain) {
  // The next create_window for the search popup fails with "no display", and show_search_window
  // returns that text as its error.
  app_->backend.inject_failure("create_window", std::string(config::kSearchPopupLabel), "no display");
  EXPECT_EQ(answer(config::kMainWindowLabel, "show_search_window"), R"(err "no display")");
  // The failed build leaves no window behind under that label.
  EXPECT_FALSE(window(config::kSearchPopupLabel));
  // Passing nullopt clears the injected failure, so the retry builds the window and shows it.
  app_->backend.inject_failure("create_window", std::string(config::kSearchPopupLabel), std::nullopt);
  EXPECT_EQ(answer(config::kMainWindowLabel, "show_search_window"), "ok null");
  EXPECT_TRUE(window(config::kSearchPopupLabel)->visible);
}

TEST_F(Popups, TheCallPopupIsMadeFourSecondsAfterStartOnTheRuntimeClock) {
  auto clock = app_->backend.virtual_clock();
  // At 3999 ms the call popup does not exist yet; one more millisecond reaches 4000 ms and it
  // appears, still hidden.
  ASSERT_TRUE(app_->backend.advance(std::chrono::milliseconds(3999)));
  EXPECT_FALSE(window(config::kCallPopupLabel));
  ASSERT_TRUE(app_->backend.advance(std::chrono::milliseconds(1)));
  auto w = window(config::kCallPopupLabel);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(creations(), 1u);
}

TEST_F(Popups, ThePrewarmLeavesAnEarlierCallPopupAlone) {
  auto made = ensure_popup_window(app_->handle(), config::kCallPopupLabel);
  ASSERT_TRUE(made);
  // Showing it first lets the later check prove that the prewarm neither replaced nor hid it.
  ASSERT_TRUE(made->show());
  (void)creations();
  // The count was drained just before, so a zero here means the prewarm found the window and made
  // nothing.
  ASSERT_TRUE(app_->backend.advance(std::chrono::seconds(5)));
  EXPECT_EQ(creations(), 0u);
  EXPECT_TRUE(window(config::kCallPopupLabel)->visible);
}

TEST_F(Popups, StatusPopupTogglesWithItsMarker) {
  EXPECT_EQ(answer(config::kMainWindowLabel, "toggle_status_window"), "ok null");
  auto w = window(config::kStatusPopupLabel);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  std::ifstream in(marker(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");

  // The toggle works from whichever window sends it, here the popup itself.
  EXPECT_EQ(answer(config::kStatusPopupLabel, "toggle_status_window"), "ok null");
  EXPECT_FALSE(window(config::kStatusPopupLabel)->visible);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(answer(config::kMainWindowLabel, "toggle_status_window"), "ok null");
  EXPECT_TRUE(window(config::kStatusPopupLabel)->visible);

  // The user's close button hides it and takes the marker away.
  ASSERT_TRUE(app_->backend.user_close(std::string(config::kStatusPopupLabel)));
  EXPECT_FALSE(window(config::kStatusPopupLabel)->visible);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

// The marker is replaced through a new file and a rename: a file that was
// there under that name is never written through (a crash mid-write would
// otherwise leave it cut, and another link to it would change too).
TEST_F(Popups, TheMarkerReplacesWhatWasThereInsteadOfWritingThroughIt) {
  std::filesystem::create_directories(marker().parent_path());
  const auto other = marker().parent_path() / "elsewhere";
  { std::ofstream(other) << "keep"; }
  // After this both names share one file's contents, so a write in place would also make `kept`
  // read "1".
  std::filesystem::create_hard_link(other, marker());
  EXPECT_EQ(answer(config::kMainWindowLabel, "toggle_status_window"), "ok null");
  std::ifstream in(marker(), std::ios::binary), kept(other, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

TEST_F(Popups, StatusPopupLeftOpenComesBackAfterARestartUnfocusedWhereItWas) {
  EXPECT_EQ(answer(config::kMainWindowLabel, "toggle_status_window"), "ok null");
  // The move happens before the restart, so the restored position has to come from what the first
  // run left behind.
  ASSERT_TRUE(app_->backend.user_move(std::string(config::kStatusPopupLabel), {700, 200}));
  restart();
  // After the restart no status window exists until restore is asked for.
  EXPECT_FALSE(window(config::kStatusPopupLabel));
  EXPECT_EQ(answer(config::kMainWindowLabel, "restore_status_window"), "ok null");
  auto w = window(config::kStatusPopupLabel);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  // Restore shows the popup without focusing it, unlike the toggle.
  EXPECT_FALSE(w->focused);
  EXPECT_EQ(w->position.x, 700);
  EXPECT_EQ(w->position.y, 200);
  EXPECT_TRUE(std::filesystem::exists(marker()));
  // Already visible: nothing changes.
  (void)app_->backend.take_log();
  EXPECT_EQ(answer(config::kMainWindowLabel, "restore_status_window"), "ok null");
  // A second restore on an already visible popup issues no show at all.
  EXPECT_TRUE(app_->take_ops("show").empty());
}

TEST_F(Popups, AnyMarkerCountsAndNoMarkerLeavesThePopupHidden) {
  // With no marker, restore still makes the window but leaves it hidden.
  EXPECT_EQ(answer(config::kMainWindowLabel, "restore_status_window"), "ok null");
  ASSERT_TRUE(window(config::kStatusPopupLabel));
  EXPECT_FALSE(window(config::kStatusPopupLabel)->visible);
  // Only the marker's existence is read: an empty file and a folder both count.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "an empty file");
    // remove_all is needed because the previous round may have left a folder there.
    std::filesystem::remove_all(marker());
    std::filesystem::create_directories(marker().parent_path());
    if (folder) std::filesystem::create_directories(marker());
    else std::ofstream(marker()).close();
    ASSERT_TRUE(window(config::kStatusPopupLabel));
    // Hidden directly through the handle, so each round begins with the popup hidden and the
    // marker alone decides.
    ASSERT_TRUE(app_->handle().get_window(config::kStatusPopupLabel)->hide());
    EXPECT_EQ(answer(config::kMainWindowLabel, "restore_status_window"), "ok null");
    EXPECT_TRUE(window(config::kStatusPopupLabel)->visible);
  }
}

TEST_F(Popups, WithoutADataFolderTheStatusPopupStillOpensButIsNeverRestored) {
  selka::testing::ScopedEnv env;
  // Unsetting both leaves no data folder. The toggle still shows and hides the popup, but with no
  // marker to find, restore leaves it hidden.
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  ASSERT_FALSE(util::application_data_dir());
  EXPECT_EQ(answer(config::kMainWindowLabel, "toggle_status_window"), "ok null");
  EXPECT_TRUE(window(config::kStatusPopupLabel)->visible);
  EXPECT_EQ(answer(config::kMainWindowLabel, "toggle_status_window"), "ok null");
  EXPECT_FALSE(window(config::kStatusPopupLabel)->visible);
  EXPECT_EQ(answer(config::kMainWindowLabel, "restore_status_window"), "ok null");
  EXPECT_FALSE(window(config::kStatusPopupLabel)->visible);
}

// Two workers ask for the call popup at the same moment: creation is one
// step on the main thread, so neither meets "already exists".
TEST(PopupRace, TwoFirstCallsBothGetTheWindow) {
  selka::testing::HeadlessApp app;
  ASSERT_TRUE(app.start(selka::testing::minimal_definition()));
  // A hundred rounds raise the chance that the two first calls really overlap.
  for (int round = 0; round < 100; ++round) {
    // The barrier of two releases both workers together, right before their calls.
    std::barrier go(2);
    // Both slots start as failures, so a worker that never ran is reported as "not run".
    Result<shell::ShellWindow> got[2] = {fail("not run"), fail("not run")};
    std::thread workers[2];
    for (int i = 0; i < 2; ++i)
      workers[i] = std::thread([&, i] {
        go.arrive_and_wait();
        got[i] = ensure_popup_window(app.handle(), config::kCallPopupLabel);
      });
    for (auto& t : workers) t.join();
    ASSERT_TRUE(got[0]) << "round " << round << ": " << got[0].error();
    ASSERT_TRUE(got[1]) << "round " << round << ": " << got[1].error();
    // Both threads get the same underlying window, so only one was created.
    ASSERT_EQ(got[0]->impl(), got[1]->impl());
    // Without a window-event handler of the program's, a close destroys it.
    ASSERT_TRUE(app.backend.user_close(std::string(config::kCallPopupLabel)));
    // The close leaves no window, so the next round starts again from a first call.
    ASSERT_FALSE(*app.backend.window_state(config::kCallPopupLabel));
  }
}

}  // namespace
}  // namespace selka::windows
