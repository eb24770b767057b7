// The program itself on a laptop's desktop of its own (openbox, a panel
// along the top of the screen): window main hidden and shown again every way
// its user does it comes back as it first showed. Its frame lies inside the
// work area, the minimum it asks for fits there, the taskbar and the pager
// list it, and what the program stores is what was shown. The same runs at
// GDK_SCALE=2 on a screen of twice the pixels (a test of its own), where the
// window manager's frame is in X pixels and GTK's sizes in units of two.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_process.hpp"
#include "desktop.hpp"
#include "glib/gobject_ptr.hpp"
#include "gui_support.hpp"
#include "loopback_server.hpp"
#include "slow_window_manager.hpp"
#include "support/private_services.hpp"
#include "support/temp_home.hpp"

namespace selka::gui_test {
namespace {

constexpr const char* kTitle = "Selka";

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// X pixels per GTK unit, as the program under test is told.
int scale() {
  const char* asked = std::getenv("GDK_SCALE");
  const int s = asked ? std::atoi(asked) : 1;
  return s > 0 ? s : 1;
}

// The window as the program stores it: its own size and its frame's corner,
// in GTK's units.
Json geometry_of(const ManagedWindow& w) {
  const double s = scale();
  return Json{{"width", w.width / s}, {"height", w.height / s}, {"x", w.frame.x / s}, {"y", w.frame.y / s}};
}

bool skips_a_list(const ManagedWindow& w) {
  return std::ranges::any_of(w.states, [](const std::string& state) {
    return state == "_NET_WM_STATE_SKIP_TASKBAR" || state == "_NET_WM_STATE_SKIP_PAGER";
  });
}

std::string describe(const std::optional<ManagedWindow>& seen, const ScreenRect& area) {
  if (!seen) return "main is not on screen";
  const ManagedWindow& w = *seen;
  std::string states;
  for (const auto& state : w.states) states += state + " ";
  return fmt::format("a frame of {}x{} at {},{} around {}x{}, a minimum of {}, states [{}], in a work area of {}x{} at "
                     "{},{}",
                     w.frame.width, w.frame.height, w.frame.x, w.frame.y, w.width, w.height,
                     w.min_size ? fmt::format("{}x{}", w.min_size->first, w.min_size->second) : "none", states,
                     area.width, area.height, area.x, area.y);
}

// The frame lies whole inside the area.
bool within(const ScreenRect& frame, const ScreenRect& area) {
  return frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
         frame.y + frame.height <= area.y + area.height;
}

// Main on screen as a new user first sees it: the configured 1080x820 cut
// to the work area's height with the frame around it (its frame as tall as
// the area, to the pixel that a unit of GTK's leaves over), its width kept,
// its minimum (750x750) cut to the same room, and listed by the taskbar and
// the pager. What the window manager shows once it all holds goes to `seen`.
::testing::AssertionResult shows_whole(int pid, const ScreenRect& area, ManagedWindow& seen) {
  const int s = scale();
  std::optional<ManagedWindow> last;
  const bool whole = eventually([&] {
    last = managed_window(pid, kTitle);
    if (!last) return false;
    const ManagedWindow& w = *last;
    const int frame_height = w.frame.height - w.height;
    return within(w.frame, area) && w.frame.height > area.height - s &&
           w.width == 1080 * s && w.min_size && w.min_size->first == 750 * s &&
           w.min_size->second + frame_height <= area.height && !skips_a_list(w);
  });
  if (last) seen = *last;
  if (whole) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << describe(last, area);
}

::testing::AssertionResult stores(const ManagedWindow& shown) {
  std::optional<Json> stored;
  if (eventually([&] { return (stored = stored_geometry()) == geometry_of(shown); }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stored " << (stored ? stored->dump() : "nothing") << " for "
                                       << geometry_of(shown).dump() << " shown";
}

// On screen as the desktop brings a program forward: viewable (restored
// from minimized), focused, and listed by the taskbar and the pager.
::testing::AssertionResult in_front(int pid, const ScreenRect& area, const std::string& title = kTitle) {
  std::optional<ManagedWindow> last;
  if (eventually([&] {
        last = managed_window(pid, title);
        return last && last->viewable && last->active && !skips_a_list(*last) &&
               std::ranges::find(last->states, "_NET_WM_STATE_HIDDEN") == last->states.end();
      }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << describe(last, area) << (last && !last->viewable ? ", not viewable" : "")
                                       << (last && !last->active ? ", not focused" : "");
}

// A connection to the test's own bus; none, with the test failed, when it
// cannot be had.
glib::ObjectRef<GDBusConnection> connect_to_bus(const std::string& bus) {
  GError* error = nullptr;
  glib::ObjectRef<GDBusConnection> connection = glib::adopt_ref(g_dbus_connection_new_for_address_sync(
      bus.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection) {
    ADD_FAILURE() << "the test's bus: " << error->message;
    g_error_free(error);
  }
  return connection;
}

// A method of the program's search provider, as the desktop's search calls
// it on the session bus; asked again until the program serves it.
bool call_search_provider(const std::string& bus, const char* method, GVariant* parameters) {
  const glib::VariantPtr kept(g_variant_ref_sink(parameters));
  const glib::ObjectRef<GDBusConnection> connection = connect_to_bus(bus);
  if (!connection) return false;
  return eventually([&] {
    GVariant* answer = g_dbus_connection_call_sync(
        connection.get(), "com.drennet.selka.SearchProvider", "/com/drennet/selka/SearchProvider",
        "org.gnome.Shell.SearchProvider2", method, kept.get(), nullptr, G_DBUS_CALL_FLAGS_NONE,
        selka::testing::kPatienceMs, nullptr, nullptr);
    if (!answer) return false;
    g_variant_unref(answer);
    return true;
  });
}

// The trusted page: it says when it has loaded, and shows main when asked
// the way the tray menu's Show (and a search, a notification or a link) does,
// through the program's show_main_window.
std::string page() {
  return reporting_page(R"js(
window.showMain = () => window.selka.core.invoke('show_main_window').then(
    () => report({kind: 'shown'}), e => report({kind: 'shown', error: String(e)}));)js");
}

// The program on a desktop of the test's own: a session bus of its own, a
// window manager, and the test's pages.
class ProgramOnADesktop : public ::testing::Test {
 protected:
  // The bus first: the window manager may use it too. The caller's SetUp
  // returns when the test is skipped or has failed here.
  void start_desktop(std::unique_ptr<DesktopProgram> (*start_window_manager)()) {
    bus_.emplace();
    if (bus_->skip_reason()) GTEST_SKIP() << *bus_->skip_reason();
    bus_env_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    wm_ = start_window_manager();
    if (wm_->skip_reason()) GTEST_SKIP() << *wm_->skip_reason();
    ASSERT_TRUE(wm_->ready()) << "the window manager did not start";
    std::filesystem::remove(stored_geometry_file());
    site_ = std::make_unique<LoopbackServer>(reporting_to(reports_, [](const std::string&) { return page(); }));
  }

  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), "--test-main-url=" + site_->origin() + "/");
    return more;
  }

  std::string bus() const { return bus_->address(); }

  // The program serving the desktop's search on the test's bus, from a
  // store that holds one contact (Ann, "contact-ann").
  AppProcess start_with_a_search_item() const {
    write_text(data_folder() / "search-items.json",
               R"({"domains":{"contacts":[{"id":"contact-ann","title":"Ann","display_name":"Ann Example",)"
               R"("description":null,"keywords":["ann"],"phone_numbers":["+4930123456"]}]}})");
    return AppProcess(args({"--test-control", "--test-desktop-search"}));
  }

  Reports reports_;

 private:
  std::optional<testing::PrivateBus> bus_;
  testing::ScopedEnv bus_env_;
  std::unique_ptr<DesktopProgram> wm_;
  std::unique_ptr<LoopbackServer> site_;
};

// The program on the laptop's desktop: openbox with a panel of 24 GTK units
// along the top.
class MainWindowReturn : public ProgramOnADesktop {
 protected:
  void SetUp() override {
    start_desktop(&start_window_manager);
    if (IsSkipped() || HasFatalFailure()) return;
    panel_ = std::make_unique<TopPanel>(24 * scale());
    ASSERT_TRUE(panel_->ready()) << "the window manager did not take the panel off the work area";
    auto area = published_work_area();
    ASSERT_TRUE(area);
    area_ = *area;
  }

  // A second start with arguments of its own: a launcher action, a link.
  void start_again_with(std::vector<std::string> more) {
    AppProcess second(args(std::move(more)));
    EXPECT_EQ(second.wait_exit(), 0) << "the second start did not hand over";
  }

  // A second start of the program, handed to the running one, as a desktop's
  // launcher or `selka` in a terminal makes it.
  void start_again() {
    AppProcess second(args());
    EXPECT_EQ(second.wait_exit(), 0) << "the second start did not hand over";
  }

  // The tray menu's Show, through the page.
  void show_from_the_page(AppProcess& app) {
    EXPECT_EQ(app.control({{"op", "eval"}, {"label", "main"}, {"script", "showMain()"}}), (Json{{"ok", true}}));
    auto shown = reports_.take_kind("shown");
    ASSERT_TRUE(shown) << "the page did not show main";
    EXPECT_FALSE(shown->contains("error")) << shown->dump();
  }

  ScreenRect area_;

 private:
  std::unique_ptr<TopPanel> panel_;
};

// Closed by the window manager (its close button, Alt+F4) or hidden by the
// menu's Hide (Ctrl+H), then shown by a second start or by the tray menu:
// each time main comes back as it first showed. A window manager that
// empties its frame's announcement on the withdrawn window left the shown
// window without a frame in its sums: 25 pixels past the screen's foot,
// with a minimum as tall as the whole area. A second start showed it
// without the regular policy, so the taskbar skipped it.
TEST_F(MainWindowReturn, ComesBackAsItFirstShowedEveryWayItIsHiddenAndShown) {
  AppProcess app(args({"--test-control"}));
  ASSERT_TRUE(app.wait_ready());
  ASSERT_TRUE(reports_.take_kind("loaded")) << "the page did not load";
  ManagedWindow shown;
  ASSERT_TRUE(shows_whole(app.pid(), area_, shown)) << "at the first show";
  const ManagedWindow first = shown;
  EXPECT_TRUE(app.screenshot(fmt::format("main-return-first-show-scale-{}.png", scale())));

  enum class Hide { WindowManagersClose, MenusHide };
  enum class Show { SecondStart, TrayMenu };
  struct Way {
    const char* name;
    Hide hide;
    Show show;
  };
  const Way ways[] = {
      {"the window manager's close, a second start", Hide::WindowManagersClose, Show::SecondStart},
      {"the menu's Hide, a second start", Hide::MenusHide, Show::SecondStart},
      {"the window manager's close, the tray menu's Show", Hide::WindowManagersClose, Show::TrayMenu},
      {"the menu's Hide, the tray menu's Show", Hide::MenusHide, Show::TrayMenu},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    if (way.hide == Hide::WindowManagersClose) {
      ask_window_manager_to_close(shown.id);
    } else {
      EXPECT_EQ(app.control({{"op", "accelerator"}, {"key", "h"}, {"ctrl", true}}), (Json{{"ok", true}}));
    }
    ASSERT_TRUE(eventually([&] { return !managed_window(app.pid(), kTitle); })) << "main did not go";
    // A close stores the geometry there and then.
    if (way.hide == Hide::WindowManagersClose) {
      EXPECT_TRUE(stores(shown)) << "at the close";
    }

    if (way.show == Show::SecondStart) start_again();
    else show_from_the_page(app);
    ManagedWindow again;
    EXPECT_TRUE(shows_whole(app.pid(), area_, again));
    EXPECT_EQ(fmt::format("{}x{}", again.width, again.height), fmt::format("{}x{}", first.width, first.height));
    shown = again;
  }
  EXPECT_TRUE(app.screenshot(fmt::format("main-return-shown-again-scale-{}.png", scale())));

  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(stores(shown)) << "at the exit";
}

// A start in the background (at login, or by a search) leaves main hidden
// with the accessory policy; its first show, by a second start or by the
// tray menu, puts it on screen whole and back in the taskbar and the pager.
// A launcher that made the start in the background hears it end, though
// it shows no window.
TEST_F(MainWindowReturn, AHiddenStartShowsItWholeInTheTaskbar) {
  StartupMessages startups;
  ASSERT_TRUE(startups.ready());
  struct Way {
    const char* name;
    bool second_start;  // else the tray menu's Show
  };
  const Way ways[] = {{"a second start", true}, {"the tray menu's Show", false}};
  int launched = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string id = fmt::format("test-launcher/selka/{}-0-host_TIME{}", ++launched, x_server_time());
    AppProcess app = [&] {
      testing::ScopedEnv launcher;
      launcher.set("DESKTOP_STARTUP_ID", id);
      return AppProcess(args({"--test-control", "--launched-by-autostart"}));
    }();
    ASSERT_TRUE(app.wait_ready());
    ASSERT_TRUE(reports_.take_kind("loaded")) << "the page did not load";
    EXPECT_FALSE(managed_window(app.pid(), kTitle)) << "main showed at a start in the background";
    EXPECT_TRUE(startups.ended(id)) << "the start in the background left its launcher waiting";

    if (way.second_start) start_again();
    else show_from_the_page(app);
    ManagedWindow shown;
    EXPECT_TRUE(shows_whole(app.pid(), area_, shown));

    EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_TRUE(stores(shown)) << "at the exit";
  }
}

// Closed by the window manager, then called up by a result of the
// desktop's search: main comes back listed by the taskbar and the pager,
// though the search's way in leaves the application's policy as it was.
TEST_F(MainWindowReturn, ASearchResultShowsMainInTheTaskbar) {
  AppProcess app = start_with_a_search_item();
  ASSERT_TRUE(app.wait_ready());
  ASSERT_TRUE(reports_.take_kind("loaded")) << "the page did not load";
  ManagedWindow shown;
  ASSERT_TRUE(shows_whole(app.pid(), area_, shown)) << "at the first show";
  ask_window_manager_to_close(shown.id);
  ASSERT_TRUE(eventually([&] { return !managed_window(app.pid(), kTitle); })) << "main did not go";

  ASSERT_TRUE(call_search_provider(bus(), "ActivateResult", g_variant_new_parsed("('contact-ann', ['ann'], @u 0)")));
  EXPECT_TRUE(shows_whole(app.pid(), area_, shown));
  EXPECT_TRUE(in_front(app.pid(), area_));
  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
}

// Minimized by the user, main is brought back by each request of the
// desktop: in front, restored, focused and listed.
TEST_F(MainWindowReturn, TheDesktopBringsAMinimizedMainBackToTheFront) {
  AppProcess app(args({"--test-control", "--test-desktop-search"}));
  ASSERT_TRUE(app.wait_ready());
  ASSERT_TRUE(reports_.take_kind("loaded")) << "the page did not load";
  ManagedWindow shown;
  ASSERT_TRUE(shows_whole(app.pid(), area_, shown)) << "at the first show";

  int link = 0;
  struct Way {
    const char* name;
    std::function<void()> ask;
  };
  const Way ways[] = {
      {"a second start", [&] { start_again(); }},
      {"the launcher's Open Selka", [&] { start_again_with({"--launcher-action=open"}); }},
      {"the desktop's search taken to the program",
       [&] { EXPECT_TRUE(call_search_provider(bus(), "LaunchSearch", g_variant_new_parsed("(['ann'], @u 0)"))); }},
      {"a sign-in link", [&] { start_again_with({"selka://auth?code=" + std::to_string(++link)}); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ask_window_manager_to_minimize(shown.id);
    ASSERT_TRUE(eventually([&] {
      auto w = managed_window(app.pid(), kTitle);
      return w && !w->viewable;
    })) << "main was not minimized";
    way.ask();
    EXPECT_TRUE(in_front(app.pid(), area_));
  }
  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
}

// GNOME's desktop: its window manager (mutter, here on X11) brings a
// window forward on a request with a time of the user's action only when
// that time is newer than their last action elsewhere; with an older one it
// leaves the window where it is and marks it as asking for attention. A
// program's request with no time at all it lets through. The user works in
// main, minimizes it, clicks another program's window and then asks for
// main again, each way the desktop offers: main comes back in front.
class UnderGnome : public ProgramOnADesktop {
 protected:
  void SetUp() override {
    start_desktop(&start_gnome_window_manager);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(startups_.ready());
  }

  // A second start as a launcher makes it, at the time of the user's
  // click: with a startup id that holds that time, which the launcher waits
  // to see ended. Without a time, a start with no proof at all.
  void start_again_at(std::optional<unsigned long> time, std::vector<std::string> more = {}) {
    start_again_as(time ? std::optional(launch_id("selka", *time)) : std::nullopt, std::move(more));
  }

  // A second start with the launcher's startup id as it wrote it, or none.
  void start_again_as(const std::optional<std::string>& id, std::vector<std::string> more = {}) {
    AppProcess second = [&] {
      testing::ScopedEnv launched;
      launched.set("DESKTOP_STARTUP_ID", id);
      launched.set("XDG_ACTIVATION_TOKEN", std::nullopt);
      return AppProcess(args(std::move(more)));
    }();
    EXPECT_EQ(second.wait_exit(), 0) << "the second start did not hand over";
    if (id) {
      EXPECT_TRUE(startups_.ended(*id)) << "the launcher's start " << *id << " was not ended";
    }
  }

  // A launcher's startup id for a start of `program` at the X time `time`,
  // new for each start.
  std::string launch_id(std::string_view program, unsigned long time) {
    return fmt::format("test-launcher/{}/{}-0-host_TIME{}", program, ++starts_, time);
  }

  StartupMessages startups_;

 private:
  int starts_ = 0;
};

TEST_F(UnderGnome, TheDesktopsRequestsBringAMinimizedMainBackWithTheUsersProof) {
  AppProcess app = start_with_a_search_item();
  ASSERT_TRUE(app.wait_ready());
  ASSERT_TRUE(reports_.take_kind("loaded")) << "the page did not load";
  std::optional<ManagedWindow> main;
  ASSERT_TRUE(eventually([&] { return (main = managed_window(app.pid(), kTitle)) && main->viewable; }))
      << "main did not show";
  const ScreenRect screen = published_work_area().value_or(ScreenRect{});
  // The user works in main: its program knows the time of a click of theirs.
  click_at(main->frame.x + main->frame.width / 2, main->frame.y + main->frame.height / 2);
  ASSERT_TRUE(eventually([&] { return (main = managed_window(app.pid(), kTitle)) && main->active; }))
      << "main did not take the focus: " << describe(main, screen);
  ASSERT_TRUE(eventually([&] { return user_time(main->id).value_or(0) != 0; })) << "main's program heard no click";
  AnotherProgramsWindow other;
  ASSERT_TRUE(other.ready()) << "mutter did not frame the other program's window";

  int link = 0;
  struct Way {
    const char* name;
    std::function<void(unsigned long time)> ask;
  };
  const auto search = [&](const char* method, const char* parameters, unsigned long time) {
    const std::string text = fmt::format(fmt::runtime(parameters), time);
    EXPECT_TRUE(call_search_provider(bus(), method, g_variant_new_parsed(text.c_str())));
  };
  const Way ways[] = {
      {"a second start", [&](unsigned long time) { start_again_at(time); }},
      {"a sign-in link",
       [&](unsigned long time) { start_again_at(time, {"selka://auth?code=" + std::to_string(++link)}); }},
      {"the launcher's Open Selka", [&](unsigned long time) { start_again_at(time, {"--launcher-action=open"}); }},
      {"a result of the desktop's search",
       [&](unsigned long time) { search("ActivateResult", "('contact-ann', ['ann'], @u {})", time); }},
      {"the desktop's search taken to the program",
       [&](unsigned long time) { search("LaunchSearch", "(['ann'], @u {})", time); }},
  };
  // Minimized, as mutter shows it: hidden (its frame stays mapped, for the
  // compositor).
  const auto minimized = [](const std::optional<ManagedWindow>& w) {
    return w && std::ranges::find(w->states, "_NET_WM_STATE_HIDDEN") != w->states.end();
  };
  // The user minimizes main and goes on in the other program.
  const auto minimize_and_click_elsewhere = [&]() -> ::testing::AssertionResult {
    ask_window_manager_to_minimize(main->id);
    std::optional<ManagedWindow> seen;
    if (!eventually([&] { return minimized(seen = managed_window(app.pid(), kTitle)); }))
      return ::testing::AssertionFailure() << "main was not minimized: " << describe(seen, screen);
    if (!other.click()) return ::testing::AssertionFailure() << "the other program's window did not take the focus";
    return ::testing::AssertionSuccess();
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(minimize_and_click_elsewhere());
    way.ask(x_server_time());
    EXPECT_TRUE(in_front(app.pid(), screen));
  }
  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
}

// The program beside a GtkApplication (gtk_application_control.cpp) under
// GNOME's window manager: whatever brings the GtkApplication's window
// forward must bring main forward too. The user has worked in both, put
// both away and clicked another program's window last; then one of them is
// asked for. Each request is made to both under the same conditions: the
// GtkApplication coming forward shows that the window manager lets a
// program's window come forward at all.
class UnderGnomeBesideAGtkApplication : public UnderGnome {
 protected:
  enum class Who { Program, GtkApplication };
  enum class Away { Minimized, Closed, MinimizedThenClosed };

  void SetUp() override {
    UnderGnome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    screen_ = published_work_area().value_or(ScreenRect{});
    app_.reset(new AppProcess(start_with_a_search_item()));
    ASSERT_TRUE(app_->wait_ready());
    ASSERT_TRUE(reports_.take_kind("loaded")) << "the page did not load";
    ASSERT_TRUE(works_in(Who::Program)) << "in main";
    control_pid_ = spawn_control({});
    ASSERT_GT(control_pid_, 0);
    ASSERT_TRUE(works_in(Who::GtkApplication)) << "in the GtkApplication's window";
    other_.emplace();
    ASSERT_TRUE(other_->ready()) << "mutter did not frame the other program's window";
  }

  void TearDown() override {
    if (control_pid_ > 0) {
      ::kill(control_pid_, SIGTERM);
      ::waitpid(control_pid_, nullptr, 0);
    }
    if (app_ && app_->running()) {
      EXPECT_EQ(app_->control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
      EXPECT_EQ(app_->wait_exit(), 0);
    }
  }

  int pid_of(Who who) const { return who == Who::Program ? app_->pid() : control_pid_; }
  static std::string title_of(Who who) { return who == Who::Program ? kTitle : "GtkApplication control"; }
  std::optional<ManagedWindow> window_of(Who who) const { return managed_window(pid_of(who), title_of(who)); }

  // The window shows, and the user clicks in it: its program knows the
  // time of a click of theirs, as it does after any work there.
  ::testing::AssertionResult works_in(Who who) {
    std::optional<ManagedWindow> w;
    if (!eventually([&] { return (w = window_of(who)) && w->viewable; }))
      return ::testing::AssertionFailure() << "the window did not show";
    click_at(w->frame.x + w->frame.width / 2, w->frame.y + w->frame.height / 2);
    if (!eventually([&] { return (w = window_of(who)) && w->active; }))
      return ::testing::AssertionFailure() << "the window did not take the focus: " << describe(w, screen_);
    if (!eventually([&] { return user_time(w->id).value_or(0) != 0; }))
      return ::testing::AssertionFailure() << "its program heard no click";
    return ::testing::AssertionSuccess();
  }

  // Minimized (hidden, as mutter shows it), or closed by the window
  // manager: the program keeps the window, hidden.
  ::testing::AssertionResult put_away(Who who, Away away) {
    const auto w = window_of(who);
    if (!w) return ::testing::AssertionSuccess();  // closed already
    const auto hidden = [](const std::optional<ManagedWindow>& seen) {
      return seen && std::ranges::find(seen->states, "_NET_WM_STATE_HIDDEN") != seen->states.end();
    };
    if (away == Away::MinimizedThenClosed) {
      if (auto minimized = put_away(who, Away::Minimized); !minimized) return minimized;
      return put_away(who, Away::Closed);
    }
    if (away == Away::Closed) {
      ask_window_manager_to_close(w->id);
      if (eventually([&] { return !window_of(who); })) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "the window did not close";
    }
    if (hidden(w)) return ::testing::AssertionSuccess();
    ask_window_manager_to_minimize(w->id);
    std::optional<ManagedWindow> seen;
    if (eventually([&] { return hidden(seen = window_of(who)); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window was not minimized: " << describe(seen, screen_);
  }

  // The user puts both windows away as `away`, clicks the other program's
  // window, and then asks for `who` at the X time of that request: `who`'s
  // window comes forward.
  ::testing::AssertionResult comes_forward(Who who, Away away, const std::function<void(unsigned long)>& ask) {
    const Who beside = who == Who::Program ? Who::GtkApplication : Who::Program;
    if (auto put = put_away(who, away); !put) return put;
    if (auto put = put_away(beside, away); !put) return put;
    if (!other_->click()) return ::testing::AssertionFailure() << "the other program's window did not take the focus";
    const unsigned long time = x_server_time();
    ask(time);
    auto result = in_front(pid_of(who), screen_, title_of(who));
    if (!result) {
      const auto w = window_of(who);
      result << ", its user time " << (w ? user_time(w->id).value_or(0) : 0) << " for a request at " << time;
    }
    return result;
  }

  // A second start of the GtkApplication, with the launcher's startup id
  // or none, which the launcher waits to see ended.
  void start_control_again(const std::optional<std::string>& id, std::vector<std::string> more = {}) {
    pid_t second = -1;
    {
      testing::ScopedEnv launched;
      launched.set("DESKTOP_STARTUP_ID", id);
      launched.set("XDG_ACTIVATION_TOKEN", std::nullopt);
      second = spawn_control(std::move(more));
    }
    ASSERT_GT(second, 0);
    int status = -1;
    const bool ended = eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; });
    if (!ended) ::kill(second, SIGKILL);
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second start did not hand over";
    if (id) {
      EXPECT_TRUE(startups_.ended(*id)) << "the launcher's start " << *id << " was not ended";
    }
  }

  // The desktop activates the GtkApplication on the bus, as it does with
  // the time of the user's choice: a startup id that holds the time (GTK
  // takes one that begins with "_TIME" for a time alone), or none at all.
  void activate_control(std::optional<unsigned long> time) {
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    if (time)
      g_variant_builder_add(&platform, "{sv}", "desktop-startup-id",
                            g_variant_new_string(fmt::format("_TIME{}", *time).c_str()));
    const glib::ObjectRef<GDBusConnection> connection = connect_to_bus(bus());
    if (!connection) return;
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        connection.get(), "com.drennet.selka.GtkApplicationControl", "/com/drennet/selka/GtkApplicationControl",
        "org.freedesktop.Application", "Activate", g_variant_new("(a{sv})", &platform), nullptr,
        G_DBUS_CALL_FLAGS_NONE, selka::testing::kPatienceMs, nullptr, &error);
    if (!answer) {
      ADD_FAILURE() << "Activate: " << error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(answer);
  }

  void search(const char* method, const char* parameters, unsigned long time) {
    const std::string text = fmt::format(fmt::runtime(parameters), time);
    EXPECT_TRUE(call_search_provider(bus(), method, g_variant_new_parsed(text.c_str())));
  }

  std::unique_ptr<AppProcess> app_;
  ScreenRect screen_;

 private:
  static pid_t spawn_control(std::vector<std::string> more) {
    more.insert(more.begin(), SELKA_GTK_APPLICATION_CONTROL);
    std::vector<char*> argv;
    for (auto& a : more) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  pid_t control_pid_ = -1;
  std::optional<AnotherProgramsWindow> other_;
};

// Closed, main is asked for by a result of the desktop's search, or the
// search taken to the program, with the time of the user's choice: it comes
// back in front and focused. It came back behind the window clicked last,
// asking for attention: GTK carries a present's time into the map only for
// a window it has yet to realize, and main is realized from its start. A
// start with a launcher's startup id, which gives main that time before the
// map, brought it forward already.
TEST_F(UnderGnomeBesideAGtkApplication, AClosedMainComesForwardWithTheTimeOfTheUsersChoice) {
  struct Way {
    const char* name;
    std::function<void(unsigned long)> program;
    std::function<void(unsigned long)> gtk_application;
  };
  const Way ways[] = {
      {"a result of the desktop's search",
       [&](unsigned long time) { search("ActivateResult", "('contact-ann', ['ann'], @u {})", time); },
       [&](unsigned long time) { activate_control(time); }},
      {"the desktop's search taken to the program",
       [&](unsigned long time) { search("LaunchSearch", "(['ann'], @u {})", time); },
       [&](unsigned long time) { activate_control(time); }},
      {"a start with a launcher's startup id", [&](unsigned long time) { start_again_at(time); },
       [&](unsigned long time) { start_control_again(launch_id("control", time)); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    EXPECT_TRUE(comes_forward(Who::GtkApplication, Away::Closed, way.gtk_application)) << "the GtkApplication";
    EXPECT_TRUE(comes_forward(Who::Program, Away::Closed, way.program)) << "main";
  }
}

// Minimized and then closed (from the taskbar, say), main comes back
// restored, in front and focused, for a second start, a link and the
// launcher's Open Selka with a launcher's startup id or with one that is a
// time alone ("_TIME<t>"), and for a result of the desktop's search, as the
// GtkApplication's window does; each launcher hears its start end. GTK
// maps a window again in the state it left in: main came back minimized,
// asking for attention. For an id of a time alone GTK presents the window
// itself as it takes the id, which mapped main minimized before it was
// restored.
TEST_F(UnderGnomeBesideAGtkApplication, AMainMinimizedAndThenClosedComesBackRestored) {
  struct Form {
    const char* name;
    std::function<std::string(std::string_view program, unsigned long time)> id;
  };
  const Form forms[] = {
      {"a launcher's startup id", [&](std::string_view p, unsigned long t) { return launch_id(p, t); }},
      {"a startup id of a time alone", [](std::string_view, unsigned long t) { return fmt::format("_TIME{}", t); }},
  };
  struct Way {
    const char* name;
    std::vector<std::string> args;
  };
  const Way ways[] = {
      {"a second start", {}},
      {"a link", {"tel:+4930123"}},
      {"the launcher's Open Selka", {"--launcher-action=open"}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    EXPECT_TRUE(comes_forward(Who::GtkApplication, Away::MinimizedThenClosed,
                              [&](unsigned long time) { start_control_again(form.id("control", time)); }))
        << "the GtkApplication";
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      EXPECT_TRUE(comes_forward(Who::Program, Away::MinimizedThenClosed,
                                [&](unsigned long time) { start_again_as(form.id("selka", time), way.args); }))
          << "main";
      const auto main = window_of(Who::Program);
      EXPECT_TRUE(main && within(main->frame, screen_)) << describe(main, screen_);
    }
  }
  EXPECT_TRUE(comes_forward(Who::Program, Away::MinimizedThenClosed, [&](unsigned long time) {
    search("ActivateResult", "('contact-ann', ['ann'], @u {})", time);
  })) << "main, a result of the desktop's search";
}

// A request without a proof (a link or a start from a program or a terminal
// that passes no startup id, the launcher's Open Selka without one, the
// search's requests with no time) after a start with a launcher's startup
// id: main comes forward, as the GtkApplication's window does. GTK presents
// a window without a time of its own with the display's last user time,
// which the earlier start's id had raised and nothing lowered: the window
// manager refused that stale time, older than the click elsewhere, and left
// main minimized asking for attention. Before every request the display now
// takes the request's startup id or none, as a GtkApplication's does.
TEST_F(UnderGnomeBesideAGtkApplication, ARequestWithoutAProofAfterOneWithAProofBringsMainForward) {
  struct Way {
    const char* name;
    std::function<void()> program;
    std::function<void()> gtk_application;
  };
  const Way ways[] = {
      {"a link", [&] { start_again_as(std::nullopt, {"tel:+4930123"}); },
       [&] { start_control_again(std::nullopt, {"tel:+4930123"}); }},
      {"a second start", [&] { start_again_as(std::nullopt); }, [&] { start_control_again(std::nullopt); }},
      {"the launcher's Open Selka", [&] { start_again_as(std::nullopt, {"--launcher-action=open"}); },
       [&] { start_control_again(std::nullopt, {"--launcher-action=open"}); }},
      {"a result of the desktop's search with no time",
       [&] { search("ActivateResult", "('contact-ann', ['ann'], @u {})", 0); },
       [&] { activate_control(std::nullopt); }},
      {"the desktop's search taken to the program with no time",
       [&] { search("LaunchSearch", "(['ann'], @u {})", 0); }, [&] { activate_control(std::nullopt); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    EXPECT_TRUE(comes_forward(Who::GtkApplication, Away::Minimized,
                              [&](unsigned long time) { start_control_again(launch_id("control", time)); }))
        << "the GtkApplication, with a startup id";
    EXPECT_TRUE(comes_forward(Who::GtkApplication, Away::Minimized, [&](unsigned long) { way.gtk_application(); }))
        << "the GtkApplication, without a proof";
    EXPECT_TRUE(comes_forward(Who::Program, Away::Minimized, [&](unsigned long time) { start_again_at(time); }))
        << "main, with a startup id";
    EXPECT_TRUE(comes_forward(Who::Program, Away::Minimized, [&](unsigned long) { way.program(); }))
        << "main, without a proof";
  }
}

// The startup ids a launcher may write: with a space, quotes, a backslash,
// text that is not ASCII, no time, or long. Each start brings main forward
// and its launcher hears it end (GDK quotes and escapes the id in the
// message), as the GtkApplication's start does. Such ids were dropped:
// main stayed minimized and the launcher kept waiting.
TEST_F(UnderGnomeBesideAGtkApplication, StartupIdsALauncherMayWriteBringMainForwardAndEndTheStart) {
  struct Id {
    const char* name;
    std::function<std::string(std::string_view program, unsigned long time)> make;
  };
  int n = 0;
  const Id ids[] = {
      {"a space", [&](std::string_view p, unsigned long t) { return fmt::format("My Launcher/{}/{}_TIME{}", p, ++n, t); }},
      {"a double quote",
       [&](std::string_view p, unsigned long t) { return fmt::format("launcher\"{}\"/{}_TIME{}", p, ++n, t); }},
      {"a single quote",
       [&](std::string_view p, unsigned long t) { return fmt::format("user's-launcher/{}/{}_TIME{}", p, ++n, t); }},
      {"a backslash",
       [&](std::string_view p, unsigned long t) { return fmt::format("launcher\\{}\\{}_TIME{}", p, ++n, t); }},
      {"not ASCII",
       [&](std::string_view p, unsigned long t) {
         return fmt::format("Caf\u00e9-\u96fb\u8a71/{}/{}_TIME{}", p, ++n, t);
       }},
      {"no time", [&](std::string_view p, unsigned long) { return fmt::format("launcher/{}/{}-0-host", p, ++n); }},
      {"longer than 1024 bytes",
       [&](std::string_view p, unsigned long t) {
         return fmt::format("launcher/{}/{}/{}_TIME{}", p, ++n, std::string(1500, 'x'), t);
       }},
  };
  for (const Id& id : ids) {
    SCOPED_TRACE(id.name);
    EXPECT_TRUE(comes_forward(Who::GtkApplication, Away::Minimized,
                              [&](unsigned long time) { start_control_again(id.make("control", time)); }))
        << "the GtkApplication";
    EXPECT_TRUE(comes_forward(Who::Program, Away::Minimized,
                              [&](unsigned long time) { start_again_as(id.make("selka", time)); }))
        << "main";
  }
}

// A desktop's search starts the program in the background; the user who
// then clicks the launcher at once finds main shown, however early in the
// first start the second came: as soon as the first holds the instance (a
// second start before that is the first itself), or 0.1, 0.3 or 1 s after
// the first started.
TEST_F(MainWindowReturn, AStartJustAfterAStartInTheBackgroundShowsMain) {
  using namespace std::chrono_literals;
  const std::filesystem::path lock =
      std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "com.drennet.selka" / "instance.lock";
  const auto holds_the_instance = [&](pid_t pid) {
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      if (std::filesystem::read_symlink(it->path(), ec) == lock) return true;
    return false;
  };
  for (const auto after : {0ms, 100ms, 300ms, 1000ms}) {
    SCOPED_TRACE(fmt::format("{} ms after", after.count()));
    const auto started = std::chrono::steady_clock::now();
    AppProcess app(args({"--test-control", "--launched-by-autostart"}));
    ASSERT_TRUE(selka::testing::eventually([&] { return holds_the_instance(app.pid()); }))
        << "the first start never took the instance";
    std::this_thread::sleep_until(started + after);
    start_again();
    ManagedWindow shown;
    EXPECT_TRUE(shows_whole(app.pid(), area_, shown));
    ASSERT_TRUE(app.wait_ready());
    EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
    EXPECT_EQ(app.wait_exit(), 0);
  }
}

// Started at login and ended at logout without ever being shown: the
// stored geometry is left exactly as it was.
TEST_F(MainWindowReturn, AStartInTheBackgroundEndedBeforeMainShowedKeepsTheStoredGeometry) {
  const std::string stored = R"({"width":900.0,"height":600.0,"x":400.0,"y":150.0})";
  write_text(stored_geometry_file(), stored);
  AppProcess app(args({"--launched-by-autostart"}));
  ASSERT_TRUE(app.wait_ready());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(managed_window(app.pid(), kTitle)) << "main showed at a start in the background";
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(read_text(stored_geometry_file()), stored);
}

// A window manager that frames a new window in the screen's corner and
// places it only a moment later, as openbox does on a loaded machine: main
// still shows where it was stored. Read while the frame waited in the
// corner, its place counted as (0,0) and main was moved to the work area's
// corner.
TEST(LatePlacement, MainShowsWhereItWasStoredWhenTheWindowManagerPlacesItLate) {
  using namespace std::chrono_literals;
  selka::testing::PrivateBus bus;
  if (bus.skip_reason()) GTEST_SKIP() << *bus.skip_reason();
  selka::testing::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const int s = scale();
  SlowPlacingWindowManager wm(500ms, 24 * s);
  ASSERT_TRUE(wm.ready()) << "another window manager holds the screen";
  // As the program stores it after a show under a 24-unit panel.
  write_text(stored_geometry_file(), R"({"width":900.0,"height":719.0,"x":400.0,"y":24.0})");
  Reports reports;
  LoopbackServer site(reporting_to(reports, [](const std::string&) { return page(); }));
  AppProcess app({"--test-main-url=" + site.origin() + "/", "--test-control"});
  ASSERT_TRUE(app.wait_ready());
  std::optional<ManagedWindow> placed;
  ASSERT_TRUE(eventually([&] { return (placed = managed_window(app.pid(), kTitle)) && placed->viewable; }))
      << "main was not placed";
  EXPECT_EQ(fmt::format("{},{}", placed->frame.x, placed->frame.y), fmt::format("{},{}", 400 * s, 24 * s));
  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
  const auto stored = stored_geometry();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["x"], 400.0) << stored->dump();
  EXPECT_EQ((*stored)["y"], 24.0) << stored->dump();
}

}  // namespace
}  // namespace selka::gui_test
