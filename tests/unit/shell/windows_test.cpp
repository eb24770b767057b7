// Headless windows: creation from settings, focus, close requests, size
// limits and the window events a real shell would send, monitors, and the
// window-state service.
#include <fstream>

#include "test_app.hpp"

namespace selka::backends::headless::testing {
namespace {

// Tests headless windows through the shell handle and the backend's inspection calls: creation and
// duplicate labels, focus, close requests, size and position events, monitors and tray icons, and
// the window-state file across runs. EventLog collects window events under a mutex because the
// on_window_event hook runs on the loop's thread while the test reads on its own. take empties it,
// so each check sees only new events. Tests call take_log before reading events so that the queued
// events run first.
struct EventLog {
  std::mutex m;
  std::vector<std::string> entries;
  void add(const std::string& e) {
    std::lock_guard lock(m);
    entries.push_back(e);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    return std::exchange(entries, {});
  }
};

// Kinds not listed here map to "other".
std::string kind_name(shell::WindowEventKind k) {
  switch (k) {
    case shell::WindowEventKind::CloseRequested: return "close-requested";
    case shell::WindowEventKind::Destroyed: return "destroyed";
    case shell::WindowEventKind::Moved: return "moved";
    case shell::WindowEventKind::Resized: return "resized";
    case shell::WindowEventKind::Focused: return "focused";
    case shell::WindowEventKind::Unfocused: return "unfocused";
    default: return "other";
  }
}

// Hidden and centred, so creation places the window in the middle of the work area, which later
// tests check.
shell::WindowSettings popup(std::string label) {
  shell::WindowSettings s;
  s.label = std::move(label);
  s.url = "https://selka.example/popup";
  s.size = {400, 300};
  s.min_size = shell::LogicalSize{200, 100};
  s.centered = true;
  s.visible = false;
  return s;
}

TEST_F(ShellTest, AWindowStartsAsItsSettingsSay) {
  TestApp app;
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  auto created = h->create_window(popup("search-popup"));
  ASSERT_TRUE(created);
  auto s = app.backend.window_state("search-popup").value();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->visible);
  EXPECT_FALSE(s->focused);
  EXPECT_EQ(s->url, "https://selka.example/popup");
  EXPECT_EQ(s->size.width, 400u);
  // Centred in the work area of the default monitor (1920x1040).
  EXPECT_EQ(s->position.x, 760);
  EXPECT_EQ(s->position.y, 370);
  EXPECT_EQ(h->window_labels(), (std::vector<std::string>{"main", "search-popup"}));

  // A second window with a used label is refused.
  auto again = h->create_window(popup("search-popup"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with the label `search-popup` already exists");
  // An unknown label gives a successful lookup holding nullopt, while a stale window handle gets
  // an error.
  EXPECT_EQ(app.backend.window_state("nothing").value(), std::nullopt);
}

TEST_F(ShellTest, FocusGoesToOneVisibleWindowAtATime) {
  TestApp app;
  auto def = minimal_definition();
  EventLog events;
  def.on_window_event = [&](shell::ShellHandle, shell::ShellWindow w, const shell::WindowEvent& e) { events.add(w.label() + " " + kind_name(e.kind)); };
  app.start(std::move(def));
  shell::ShellHandle h = app.handle();
  auto main = *h.get_window("main");
  auto popup_window = *h->create_window(popup("call-popup"));

  // Hidden: the request shows and focuses it. Minimized: it is shown and
  // stays minimized, without the focus.
  ASSERT_TRUE(main.set_focus());
  // main starts hidden, so the set_focus above showed and focused it.
  EXPECT_TRUE(*main.is_visible());
  EXPECT_TRUE(*main.is_focused());
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(main.minimize());
  ASSERT_TRUE(main.set_focus());
  EXPECT_TRUE(*main.is_visible());
  EXPECT_TRUE(*main.is_minimized());
  EXPECT_FALSE(*main.is_focused());
  ASSERT_TRUE(main.unminimize());
  ASSERT_TRUE(main.set_focus());
  ASSERT_TRUE(popup_window.show());
  ASSERT_TRUE(popup_window.set_focus());
  // Focus moved to the popup, so main lost it.
  EXPECT_FALSE(*main.is_focused());
  EXPECT_TRUE(*popup_window.is_focused());
  // Minimizing the focused popup takes its focus away.
  ASSERT_TRUE(popup_window.minimize());
  EXPECT_FALSE(*popup_window.is_focused());
  app.backend.take_log();  // lets the queued events run
  // In order: main's first focus, its loss on hide, its focus after unminimize, its loss when the
  // popup takes focus, then the popup's focus and its loss on minimize.
  EXPECT_EQ(events.take(), (std::vector<std::string>{"main focused", "main unfocused", "main focused",
                                                     "main unfocused", "call-popup focused", "call-popup unfocused"}));
}

TEST_F(ShellTest, ACloseRequestThatTheProgramRefusesKeepsTheWindow) {
  TestApp app;
  auto def = minimal_definition();
  EventLog events;
  def.on_window_event = [&](shell::ShellHandle, shell::ShellWindow w, const shell::WindowEvent& e) {
    events.add(w.label() + " " + kind_name(e.kind));
    // The hook refuses the close for main only: setting prevent_close keeps the window, which is
    // hidden instead.
    if (e.kind == shell::WindowEventKind::CloseRequested && w.label() == "main") {
      e.prevent_close->store(true);
      (void)w.hide();
    }
  };
  app.start(std::move(def));
  shell::ShellHandle h = app.handle();
  auto popup_window = *h->create_window(popup("status-popup"));

  // user_close plays the user closing main; the refusal keeps it, so no destroyed event follows
  // for it.
  ASSERT_TRUE(app.backend.user_close("main"));
  EXPECT_TRUE(h.get_window("main"));
  // The popup's close is not refused, so it ends in a destroyed event after its close request.
  ASSERT_TRUE(popup_window.close());
  app.backend.take_log();
  EXPECT_FALSE(h.get_window("status-popup"));
  EXPECT_EQ(events.take(), (std::vector<std::string>{"main close-requested", "status-popup close-requested",
                                                     "status-popup destroyed"}));
  // The old handle outlives the window and says so.
  EXPECT_EQ(popup_window.show().error(), "window not found");
  EXPECT_EQ(popup_window.is_visible().error(), "window not found");
  // The label is free again.
  EXPECT_TRUE(h->create_window(popup("status-popup")));
}

TEST_F(ShellTest, SizeAndPositionChangesKeepTheLimitsAndSendEvents) {
  TestApp app;
  auto def = minimal_definition();
  EventLog events;
  def.on_window_event = [&](shell::ShellHandle, shell::ShellWindow w, const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEventKind::Resized)
      events.add(w.label() + " resized " + std::to_string(e.size.width) + "x" + std::to_string(e.size.height));
    if (e.kind == shell::WindowEventKind::Moved)
      events.add(w.label() + " moved " + std::to_string(e.position.x) + "," + std::to_string(e.position.y));
  };
  app.start(std::move(def));
  auto w = *app.handle()->create_window(popup("call-popup"));
  // The width 50 is raised to the 200 minimum, giving 200x500 and one resized event.
  ASSERT_TRUE(w.set_size({50, 500}));   // below the 200x100 minimum
  ASSERT_TRUE(w.set_size({200, 500}));  // the same size: no event
  ASSERT_TRUE(w.set_physical_position({1600, 900}));
  // Centring the 200x500 window: x = (1920 - 200) / 2 = 860, y = (1040 - 500) / 2 = 270.
  ASSERT_TRUE(w.center());
  app.backend.take_log();
  EXPECT_EQ(events.take(), (std::vector<std::string>{"call-popup resized 200x500", "call-popup moved 1600,900",
                                                     "call-popup moved 860,270"}));
  // The height is still 500 after all four calls.
  EXPECT_EQ(w.inner_size()->height, 500u);
}

TEST_F(ShellTest, TheCurrentMonitorIsTheOneUnderTheWindowsMiddle) {
  // Two copies of the default monitor side by side: right starts at x 1920 and has scale 2, and
  // left keeps the default name.
  shell::Monitor left = default_monitor();
  shell::Monitor right = default_monitor();
  right.name = "RIGHT";
  right.frame.position = {1920, 0};
  right.work_area.position = {1920, 0};
  right.scale_factor = 2.0;
  TestApp app(Options{.monitors = {left, right}});
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  EXPECT_EQ(h->primary_monitor()->name, "HEADLESS-1");
  auto w = *h.get_window("main");
  // With its left edge at x 2500, the window's middle lies on the right monitor.
  ASSERT_TRUE(w.set_physical_position({2500, 100}));
  EXPECT_EQ(w.current_monitor().value()->name, "RIGHT");
  ASSERT_TRUE(w.set_physical_position({-5000, 100}));  // off every screen
  // A window on no monitor falls back to the primary one.
  EXPECT_EQ(w.current_monitor().value()->name, "HEADLESS-1");

  // Tray icon rectangles are set from the system side; a lookup by another id finds nothing.
  app.backend.set_tray_icon("selka-main", shell::Rect{{1700, 0}, {24, 24}});
  ASSERT_TRUE(h->find_tray_icon("selka-main"));
  EXPECT_EQ(h->find_tray_icon("selka-main")->rect->position.x, 1700);
  EXPECT_FALSE(h->find_tray_icon("other"));
}

TEST_F(ShellTest, TheWindowStateServiceKeepsAdmittedWindowsAcrossRuns) {
  auto def_with_filter = [] {
    auto def = minimal_definition();
    // Only status-popup is admitted; main moves too but must not appear in the file.
    def.window_state_filter = [](std::string_view label) { return label == "status-popup"; };
    return def;
  };
  {
    TestApp app;
    app.start(def_with_filter());
    auto h = app.handle();
    auto status = *h->create_window(popup("status-popup"));
    ASSERT_TRUE(status.set_physical_position({100, 200}));
    ASSERT_TRUE(status.set_physical_size({280, 380}));
    ASSERT_TRUE(h.get_window("main")->set_physical_position({5, 5}));
    // Stopping the app writes the file under XDG_DATA_HOME, which the fixture sets for each test.
    ASSERT_TRUE(app.stop());
  }
  auto file = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.drennet.selka" / ".window-state.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream in(file);
  auto stored = nlohmann::json::parse(in);
  // Only the admitted window is stored, with its last physical size and position.
  EXPECT_EQ(stored, nlohmann::json::parse(R"({"status-popup":{"width":280,"height":380,"x":100,"y":200}})"));

  TestApp again;
  again.start(def_with_filter());
  // A new run with the same filter places status-popup from the file instead of centring it.
  ASSERT_TRUE(again.handle()->create_window(popup("status-popup")));
  ASSERT_TRUE(again.handle()->create_window(popup("call-popup")));
  auto status = again.backend.window_state("status-popup").value();
  EXPECT_EQ(status->position.x, 100);
  EXPECT_EQ(status->size.height, 380u);
  // call-popup is not admitted, so it is centred at x 760 as usual.
  EXPECT_EQ(again.backend.window_state("call-popup").value()->position.x, 760);
}

// Where the session cannot know the windows' places (Wayland), an
// admitted window's stored place is kept, and its size is stored.
TEST_F(ShellTest, TheWindowStateServiceKeepsTheStoredPlaceWhereNoPlaceIsKnown) {
  auto def = minimal_definition();
  def.window_state_filter = [](std::string_view label) { return label == "status-popup"; };
  const auto file = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.drennet.selka" / ".window-state.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"status-popup":{"width":280,"height":380,"x":100,"y":200}})";
  {
    // With positions_known false, the window's position reads as 0, so the stored x and y have to
    // survive from the file.
    TestApp app(Options{.positions_known = false});
    app.start(def);
    auto status = *app.handle()->create_window(popup("status-popup"));
    // The new size replaces the stored one, while x 100 and y 200 stay.
    ASSERT_TRUE(status.set_physical_size({300, 400}));
    EXPECT_EQ(status.outer_position().value().x, 0);
    ASSERT_TRUE(app.stop());
  }
  std::ifstream in(file);
  EXPECT_EQ(nlohmann::json::parse(in),
            nlohmann::json::parse(R"({"status-popup":{"width":300,"height":400,"x":100,"y":200}})"));
}

}  // namespace
}  // namespace selka::backends::headless::testing
