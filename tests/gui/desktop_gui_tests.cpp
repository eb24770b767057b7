// The real GTK shell on a small desktop of its own, a 1366x768 virtual
// screen: tray icons in an XEmbed tray, the main window's minimum size under
// a panel, the popups with and without a compositing manager, and what a
// closed menu leaves over the page. GLib criticals are fatal here as in every
// GUI test.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "config/window_labels.hpp"
#include "desktop.hpp"
#include "gui_support.hpp"
#include "backends/gtk/gtk_backend.hpp"
#include "backends/gtk/gtk_core.hpp"
#include "backends/gtk/tray.hpp"
#include "environment/offline_check.hpp"
#include "environment/offline_page.hpp"
#include "environment/subdomain.hpp"
#include "support/private_services.hpp"
#include "windows/popups.hpp"

namespace selka::gui_test {
namespace {

using shell::ShellHandle;

constexpr const char* kMainUrl = "selka-test://app/index.html";
const char* kPage = "<!doctype html><html><body></body></html>";

// Lets the main loop take in what the X server has sent so far: a round
// trip, then two turns of the loop for the events it read.
void settle_x_events(ShellHandle app) {
  on_main(app, [] {
    gdk_display_sync(gdk_display_get_default());
    return true;
  });
  on_main(app, [] { return true; });
  on_main(app, [] { return true; });
}

// A window manager of the test's own, for the tests that need one.
class WithWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    wm_ = start_window_manager();
    if (wm_->skip_reason()) GTEST_SKIP() << *wm_->skip_reason();
    ASSERT_TRUE(wm_->ready()) << "openbox did not start";
  }

 private:
  std::unique_ptr<DesktopProgram> wm_;
};
class DesktopMain : public WithWindowManager {};
class DesktopPopups : public WithWindowManager {};
class DesktopMenu : public WithWindowManager {};

// "main" as the program makes it: 1080x820, at least 750x750 unless the test
// needs less, shown when made or not as the test says.
void give_main_its_usual_size(shell::AppDefinition& def, shell::LogicalSize min_size = {750, 750},
                              std::optional<bool> visible = std::nullopt) {
  auto config = std::make_shared<shell::ConfigView>(*def.config);
  config->main_window.size = {1080, 820};
  config->main_window.min_size = min_size;
  if (visible) config->main_window.visible = *visible;
  def.config = config;
}

// Shows the window `main`; its GtkWindow, or none.
void* show_main_window(ShellHandle app) {
  auto main = app.get_window(config::kMainWindowLabel);
  return main && main->show() ? main->native_handle() : nullptr;
}

// ---- tray -----------------------------------------------------------------------

// The items of the popup menu on screen ("-" for a separator); empty when
// none is open. Main thread.
std::vector<std::string> open_menu_titles() {
  std::vector<std::string> titles;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next)
      titles.emplace_back(GTK_IS_SEPARATOR_MENU_ITEM(i->data) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
    g_list_free(items);
  }
  g_list_free(toplevels);
  return titles;
}

void close_open_menus() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) gtk_menu_shell_cancel(GTK_MENU_SHELL(child));
  }
  g_list_free(toplevels);
}

// Without an indicator host, each icon falls back on an XEmbed tray icon.
// The tray maps the icon's window as it docks it: that map must find GDK's
// books in order (a critical, fatal here, otherwise).
TEST(DesktopTray, IconsDockInAnXEmbedTrayAndGoWithoutACritical) {
  if (!backends::gtk::TrayHost::available()) GTEST_SKIP() << "built without AppIndicator";
  XEmbedTray tray;
  ASSERT_TRUE(tray.ready()) << "the test's tray did not get the tray selection";
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", kPage}}, reports);
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    auto* core = backends::gtk::gtk_core_of(app);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      Status created;
      on_main(app, [&] {
        created = core->tray().create(main_tray_icon(), [](const std::string&) {});
        return true;
      });
      ASSERT_TRUE(created) << created.error();
      ASSERT_TRUE(testing::eventually([&] { return tray.shown() == 1; }, kPatience))
          << "the icon was never shown in the tray";
      settle_x_events(app);
      // A click on the icon opens its menu.
      tray.click_first_icon();
      EXPECT_TRUE(eventually(app, [] { return open_menu_titles() == std::vector<std::string>{"Show Selka"}; }))
          << "the icon's menu did not open";
      on_main(app, [] {
        close_open_menus();
        return true;
      });
      EXPECT_TRUE(on_main(app, [&] { return static_cast<bool>(core->tray().remove("selka-main")); }));
      EXPECT_TRUE(testing::eventually([&] { return tray.shown() == 0; }, kPatience)) << "the icon stayed in the tray";
      settle_x_events(app);
    }
    app->exit(0);
  });
  ASSERT_TRUE(result);
}

// Looking for a process's window icon walks other clients' windows, which
// may be destroyed between the look at the tree and the look at a window:
// that is no error, and above all not one that ends the test program.
TEST(DesktopWindows, AWindowGoneDuringTheSearchForIconsIsPassedOver) {
  WindowChurn churn;
  ASSERT_TRUE(churn.ready()) << "no X display";
  ASSERT_TRUE(testing::eventually([&] { return churn.gone() > 0; }, kPatience));
  // Many searches while thousands of windows go: each search is the wait
  // before the next look at how many have gone.
  const long before = churn.gone();
  int searches = 0, found = 0;
  testing::eventually(
      [&] {
        found += process_window_icons(static_cast<int>(::getpid())).empty() ? 0 : 1;
        return ++searches >= 300 && churn.gone() >= before + 3000;
      },
      kPatience, 0ms);
  EXPECT_EQ(found, 0) << "of " << searches << " searches";
}

// ---- the main window's minimum size -------------------------------------------

struct Frame {
  GdkRectangle outer{};  // the window manager's frame, decorations and all
  int inner_width = 0, inner_height = 0;
};

// A mapped window as the window manager framed it. Main thread.
std::optional<Frame> frame_of(void* gtk_window) {
  GtkWidget* widget = GTK_WIDGET(gtk_window);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window || !gtk_widget_get_mapped(widget)) return std::nullopt;
  Frame f;
  gdk_window_get_frame_extents(gdk_window, &f.outer);
  f.inner_width = gdk_window_get_width(gdk_window);
  f.inner_height = gdk_window_get_height(gdk_window);
  return f;
}

// The minimum height the window manager is told, once it fits the work area
// with the frame around it; or the reason it never did. Main thread in
// `eventually`.
::testing::AssertionResult min_height_fits(ShellHandle app, void* native, int& hint_width) {
  std::optional<std::pair<int, int>> hint;
  Frame frame;
  int area_height = 0;
  const bool fits = eventually(app, [&] {
    hint = min_size_hint(native);
    frame = frame_of(native).value_or(Frame{});
    area_height = static_cast<int>(app->primary_monitor()->work_area.size.height);
    // Capped, not more than the screen needs: within a frame's height of the area.
    return hint && hint->second + (frame.outer.height - frame.inner_height) <= area_height &&
           hint->second >= area_height - 100;
  });
  hint_width = hint ? hint->first : -1;
  if (fits) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the minimum height " << (hint ? hint->second : -1) << " with a frame of "
                                       << frame.outer.height - frame.inner_height << " does not fit a work area "
                                       << area_height << " high";
}

// The configured minimum of 750x750 is taller than the work area of a
// 1366x768 screen once the window manager's frame is around it, and more so
// when a panel takes a strip of it: the minimum the window manager is told
// gives way to the work area of the window's monitor, and keeps its width.
TEST_F(DesktopMain, MinimumSizeGivesWayToTheWorkAreaOfASmallScreen) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", kPage}}, reports);
  give_main_its_usual_size(def);
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    void* native = show_main_window(app);
    ASSERT_TRUE(native) << "no main window to show";
    // Framed: the window manager has put its decorations around it.
    ASSERT_TRUE(eventually(app, [&] {
      auto f = frame_of(native);
      return f && f->outer.height > f->inner_height;
    }));
    int hint_width = 0;
    EXPECT_TRUE(min_height_fits(app, native, hint_width)) << "on the bare screen";
    EXPECT_EQ(hint_width, 750) << "the width fits: it keeps its minimum";

    // A panel comes up and takes 48 pixels.
    TopPanel panel(48);
    ASSERT_TRUE(panel.ready()) << "the window manager did not take the panel off the work area";
    ASSERT_TRUE(eventually(app, [&] { return app->primary_monitor()->work_area.size.height == 768u - 48u; }))
        << "the shell does not see the panel";
    EXPECT_TRUE(min_height_fits(app, native, hint_width)) << "under the panel";
    EXPECT_EQ(hint_width, 750);

    // Maximised, the whole window lies in the work area.
    on_main(app, [&] {
      gtk_window_maximize(GTK_WINDOW(native));
      return true;
    });
    const shell::Rect area = app->primary_monitor()->work_area;
    EXPECT_TRUE(eventually(app, [&] {
      auto f = frame_of(native);
      return f && gtk_window_is_maximized(GTK_WINDOW(native)) && f->outer.y >= area.position.y &&
             f->outer.y + f->outer.height <= area.position.y + static_cast<int>(area.size.height);
    })) << "the maximised window does not fit the work area";
    app->exit(0);
  });
  ASSERT_TRUE(result);
}

// Whether a framed window lies wholly inside a work area, decorations and all;
// the window's frame and the area for a message. Main thread in `eventually`.
bool frame_within(const Frame& f, const shell::Rect& area) {
  const int top = area.position.y, left = area.position.x;
  return f.outer.x >= left && f.outer.y >= top &&
         f.outer.x + f.outer.width <= left + static_cast<int>(area.size.width) &&
         f.outer.y + f.outer.height <= top + static_cast<int>(area.size.height);
}

std::string describe(const Frame& f, const shell::Rect& area) {
  return fmt::format("a frame of {}x{} at {},{} (inside {}x{}) in a work area of {}x{} at {},{}", f.outer.width,
                     f.outer.height, f.outer.x, f.outer.y, f.inner_width, f.inner_height, area.size.width,
                     area.size.height, area.position.x, area.position.y);
}

// A laptop's 1366x768 screen with a panel: the main window at its usual size
// (1080x820, at least 750x750) with the menu bar, as a new user first sees
// it; made visible at once, when the window manager may not have said yet
// what frame it puts around it; or at a size and place asked for before it
// showed (an earlier run on a larger screen, a page). Its frame, as the
// window manager placed it, lies inside the work area: the height it cannot
// have goes, the width it can have stays.
TEST_F(DesktopMain, ItsFrameFitsTheWorkAreaUnderAPanel) {
  struct Case {
    const char* name;
    int panel;
    bool visible_when_made;
    std::optional<shell::LogicalSize> asked;  // before it shows, at `at`
    shell::LogicalPosition at;
    int width;  // the inner width it keeps; -1: the area's less the frame
  };
  const Case cases[] = {
      {"the usual size", 24, false, std::nullopt, {}, 1080},
      {"the usual size, visible as it is made", 48, true, std::nullopt, {}, 1080},
      {"the whole work area, asked for at its corner", 24, false, shell::LogicalSize{1366, 744}, {0, 24}, -1},
      {"taller than the screen, low down", 24, false, shell::LogicalSize{900, 1000}, {100, 300}, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopPanel panel(c.panel);
    ASSERT_TRUE(panel.ready()) << "the window manager did not take the panel off the work area";
    Reports reports;
    auto def = test_app(kMainUrl, {{"/index.html", kPage}}, reports);
    give_main_its_usual_size(def, {750, 750}, c.visible_when_made);
    def.build_menu = [](ShellHandle, shell::Menu menu) -> Result<shell::Menu> { return menu; };
    backends::gtk::GtkBackend backend;
    auto result = run_app(backend, def, [&](ShellHandle app) {
      SCOPED_TRACE(c.name);  // the body's own thread
      const unsigned area_height = 768u - static_cast<unsigned>(c.panel);
      ASSERT_TRUE(eventually(app, [&] { return app->primary_monitor()->work_area.size.height == area_height; }))
          << "the shell does not see the panel";
      auto main = app.get_window(config::kMainWindowLabel);
      ASSERT_TRUE(main);
      if (c.asked) {
        ASSERT_TRUE(main->set_size(*c.asked));
        ASSERT_TRUE(main->set_position(c.at));
      }
      // As the program shows it.
      void* native = show_main_window(app);
      ASSERT_TRUE(native) << "no main window to show";
      ASSERT_TRUE(main->set_focus());
      const shell::Rect area = app->primary_monitor()->work_area;
      Frame frame;
      const bool fits = eventually(app, [&] {
        frame = frame_of(native).value_or(Frame{});
        return frame.outer.height > frame.inner_height && frame_within(frame, area);
      });
      EXPECT_TRUE(fits) << describe(frame, area);
      // Cut to the area, not below it.
      EXPECT_EQ(frame.outer.height, static_cast<int>(area.size.height)) << describe(frame, area);
      if (c.width > 0) EXPECT_EQ(frame.inner_width, c.width) << describe(frame, area);
      else EXPECT_EQ(frame.outer.width, static_cast<int>(area.size.width)) << describe(frame, area);
      app->exit(0);
    });
    ASSERT_TRUE(result);
  }
}

// A size asked for as the window shows, before the window manager has framed
// it (a page that sizes its window at once), is the size it keeps: the fit
// once framed starts from it.
TEST_F(DesktopMain, ASizeAskedForAsItShowsIsKept) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", kPage}}, reports);
  give_main_its_usual_size(def, {400, 300}, false);
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    auto main = app.get_window(config::kMainWindowLabel);
    ASSERT_TRUE(main);
    void* native = nullptr;
    // One turn of the main thread: shown, then resized, before any answer
    // of the window manager.
    on_main(app, [&] {
      native = show_main_window(app);
      return main->set_size({700, 500});
    });
    ASSERT_TRUE(native);
    Frame frame;
    EXPECT_TRUE(eventually(app, [&] {
      frame = frame_of(native).value_or(Frame{});
      return frame.outer.height > frame.inner_height && frame.inner_width == 700 && frame.inner_height == 500;
    })) << "the window is " << frame.inner_width << "x" << frame.inner_height;
    settle_x_events(app);
    frame = on_main(app, [&] { return frame_of(native).value_or(Frame{}); });
    EXPECT_EQ(frame.inner_width, 700);
    EXPECT_EQ(frame.inner_height, 500);
    app->exit(0);
  });
  ASSERT_TRUE(result);
}

// ---- popups with and without a compositing manager ----------------------------

// The page paints a red square in its corner and nothing else: the rest of a
// popup is the window's background.
const char* kSquarePage =
    "<!doctype html><html><body style='margin:0'>"
    "<div style='width:60px;height:60px;background:#ff0000'></div></body></html>";

struct Background {
  bool clear_page = false;      // the web view draws no background of its own
  bool rgba_visual = false;     // the window can be see-through
  bool app_paintable = false;   // GTK leaves the window's background to the page
  guint32 pixel = 0;            // the window's pixel away from the square, 0xRRGGBB
};

Background background_of(void* gtk_window) {
  Background b;
  GtkWidget* window = GTK_WIDGET(gtk_window);
  GtkWidget* view = nullptr;
  GList* rows = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window))));
  for (GList* l = rows; l; l = l->next)
    if (WEBKIT_IS_WEB_VIEW(l->data)) view = GTK_WIDGET(l->data);
  g_list_free(rows);
  GdkRGBA color{};
  webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &color);
  b.clear_page = color.alpha < 1.0;
  b.rgba_visual = gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
  b.app_paintable = gtk_widget_get_app_paintable(window);
  if (GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), 200, 200, 1, 1)) {
    const guchar* p = gdk_pixbuf_get_pixels(pixels);
    b.pixel = (guint32(p[0]) << 16) | (guint32(p[1]) << 8) | p[2];
    g_object_unref(pixels);
  }
  return b;
}

// Main thread.
bool screen_composited() { return gdk_screen_is_composited(gdk_screen_get_default()) != 0; }

// A see-through popup on a screen without a compositing manager came out
// black wherever its page left it clear. Without one, popups are opaque;
// with one they are clear as before; and they follow a compositing manager
// that comes or goes.
TEST_F(DesktopPopups, OpaqueWithoutACompositorAndSeeThroughWithOne) {
  if (auto missing = testing::missing_program("/usr/bin/xcompmgr")) GTEST_SKIP() << *missing;
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", kSquarePage}}, reports);
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    ASSERT_FALSE(on_main(app, screen_composited));
    auto search = windows::ensure_popup_window(app, config::kSearchPopupLabel);
    ASSERT_TRUE(search) << search.error();
    void* native = search->native_handle();
    ASSERT_TRUE(search->show());
    ASSERT_TRUE(eventually(app, [&] { return gtk_widget_get_mapped(GTK_WIDGET(native)) != 0; }));
    auto opaque = [&](void* window) {
      return eventually(app, [&] {
        auto b = background_of(window);
        return !b.clear_page && !b.app_paintable && b.pixel == 0xffffff;
      });
    };
    auto see_through = [&](void* window) {
      return eventually(app, [&] {
        auto b = background_of(window);
        return b.clear_page && b.app_paintable && b.rgba_visual;
      });
    };
    EXPECT_TRUE(opaque(native)) << "without a compositing manager";
    on_main(app, [] { return save_screenshot(results_dir() / "desktop-popup-opaque.png"); });

    {
      auto compositor = start_compositor();
      ASSERT_TRUE(compositor->ready()) << "xcompmgr did not start";
      ASSERT_TRUE(eventually(app, screen_composited));
      EXPECT_TRUE(see_through(native)) << "once a compositing manager runs";
      // A popup made while one runs is see-through from the start.
      auto status = windows::ensure_popup_window(app, config::kStatusPopupLabel);
      ASSERT_TRUE(status) << status.error();
      ASSERT_TRUE(status->show());
      EXPECT_TRUE(see_through(status->native_handle())) << "made on a composited screen";
      // It lies over the point of the search popup that is read next.
      void* status_native = status->native_handle();
      ASSERT_TRUE(status->hide());
      ASSERT_TRUE(eventually(app, [&] { return gtk_widget_get_mapped(GTK_WIDGET(status_native)) == 0; }));
    }

    ASSERT_TRUE(eventually(app, [] { return !screen_composited(); }));
    EXPECT_TRUE(opaque(native)) << "once the compositing manager has gone";
    app->exit(0);
  });
  ASSERT_TRUE(result);
}

// ---- menus --------------------------------------------------------------------

const char* kBluePage = "<!doctype html><html><body style='margin:0;background:#0000ff'></body></html>";

// Whether every tenth pixel of a rectangle of the screen is the colour, as the
// X server shows it. Main thread.
bool screen_is(const GdkRectangle& r, guint32 rgb) {
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x, r.y, r.width, r.height);
  if (!pixels) return false;
  bool all = true;
  const int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
  const guchar* data = gdk_pixbuf_get_pixels(pixels);
  for (int y = 0; y < r.height && all; y += 10)
    for (int x = 0; x < r.width && all; x += 10) {
      const guchar* p = data + y * stride + x * channels;
      all = ((guint32(p[0]) << 16) | (guint32(p[1]) << 8) | p[2]) == rgb;
    }
  g_object_unref(pixels);
  return all;
}

// Where a widget lies on the screen. Main thread.
GdkRectangle on_screen(GtkWidget* widget) {
  GdkRectangle r{};
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  gdk_window_get_origin(gtk_widget_get_window(widget), &r.x, &r.y);
  if (!gtk_widget_get_has_window(widget)) {
    r.x += a.x;
    r.y += a.y;
  }
  r.width = a.width;
  r.height = a.height;
  return r;
}

// The popup menu on screen, where it is. Main thread.
std::optional<GdkRectangle> open_menu_area() {
  std::optional<GdkRectangle> out;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) out = on_screen(GTK_WIDGET(l->data));
  }
  g_list_free(toplevels);
  return out;
}

// Without a compositing manager, what a closed menu uncovers must be drawn
// again: the application menu, opened over the page and closed, left a grey
// patch of the window's background where it had been.
TEST_F(DesktopMenu, AClosedMenuLeavesNothingOverThePage) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", kBluePage}}, reports);
  def.build_menu = [](ShellHandle, shell::Menu menu) -> Result<shell::Menu> { return menu; };
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    void* native = show_main_window(app);
    ASSERT_TRUE(native) << "no main window to show";
    // The menu bar's first menu, and the page below the bar.
    GtkWidget* first_menu = nullptr;
    GtkWidget* view = nullptr;
    on_main(app, [&] {
      GList* rows = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(native))));
      GList* tops = gtk_container_get_children(GTK_CONTAINER(rows->data));
      first_menu = GTK_WIDGET(tops->data);
      view = GTK_WIDGET(g_list_last(rows)->data);
      g_list_free(tops);
      g_list_free(rows);
      return true;
    });
    ASSERT_TRUE(eventually(app, [&] { return gtk_widget_get_mapped(view) && screen_is(on_screen(view), 0x0000ff); }))
        << "the page was never drawn";
    const GdkRectangle item = on_main(app, [&] { return on_screen(first_menu); });
    click_at(item.x + item.width / 2, item.y + item.height / 2);
    std::optional<GdkRectangle> menu;
    ASSERT_TRUE(eventually(app, [&] { return (menu = open_menu_area()).has_value(); })) << "the menu did not open";
    const GdkRectangle page = on_main(app, [&] { return on_screen(view); });
    // Closed by a click on the page away from it (a menu takes no click in
    // its first moments: the user clicks again).
    const bool closed = testing::eventually(
        [&] {
          click_at(page.x + page.width - 20, page.y + page.height - 20);
          return testing::eventually([&] { return !on_main(app, [] { return open_menu_area().has_value(); }); },
                                     500ms);
        },
        kPatience, 0ms);
    ASSERT_TRUE(closed) << "the menu did not close";
    GdkRectangle uncovered{};
    ASSERT_TRUE(gdk_rectangle_intersect(&*menu, &page, &uncovered));
    EXPECT_TRUE(eventually(app, [&] { return screen_is(uncovered, 0x0000ff); }))
        << "the page was not drawn again where the menu had been";
    app->exit(0);
  });
  ASSERT_TRUE(result);
}

// ---- the offline page under a dialog ---------------------------------------------

// The offline page's own colours: its background, its button, and its
// heading's text (drawn smoothed: any pixel about as dark).
constexpr guint32 kOfflineBackground = 0xefedea;
constexpr guint32 kOfflineButton = 0x7c3aed;
bool is_offline_text(guint32 rgb) { return (rgb >> 16) < 0x50 && ((rgb >> 8) & 0xff) < 0x50 && (rgb & 0xff) < 0x50; }

// How many of every other pixel of a rectangle of the screen are each
// colour, leaving out those under `covered`: fine enough to find a line of
// text. Main thread.
std::map<guint32, int> screen_colours(const GdkRectangle& rect, const GdkRectangle& covered = {}) {
  std::map<guint32, int> counts;
  GdkWindow* root = gdk_get_default_root_window();
  const GdkRectangle screen{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
  GdkRectangle r{};
  if (!gdk_rectangle_intersect(&rect, &screen, &r)) return counts;
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x, r.y, r.width, r.height);
  if (!pixels) return counts;
  const int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
  const guchar* data = gdk_pixbuf_get_pixels(pixels);
  for (int y = 0; y < r.height; y += 2)
    for (int x = 0; x < r.width; x += 2) {
      const int sx = r.x + x, sy = r.y + y;
      if (sx >= covered.x && sx < covered.x + covered.width && sy >= covered.y && sy < covered.y + covered.height)
        continue;
      const guchar* p = data + y * stride + x * channels;
      ++counts[(guint32(p[0]) << 16) | (guint32(p[1]) << 8) | p[2]];
    }
  g_object_unref(pixels);
  return counts;
}

// The offline page where the screen shows it, out of the dialog's way:
// mostly its background, with its text and its button, not the background
// alone. Main thread.
bool offline_page_in_sight(const GdkRectangle& view, const GdkRectangle& dialog = {}) {
  int all = 0, background = 0, button = 0, text = 0;
  for (const auto& [colour, n] : screen_colours(view, dialog)) {
    all += n;
    if (colour == kOfflineBackground) background += n;
    if (colour == kOfflineButton) button += n;
    if (is_offline_text(colour)) text += n;
  }
  return background * 2 > all && button > 0 && text > 0;
}

// The colours found most, for a message. Main thread.
std::string most_found(const GdkRectangle& view, const GdkRectangle& dialog) {
  std::vector<std::pair<int, guint32>> found;
  for (const auto& [colour, n] : screen_colours(view, dialog)) found.emplace_back(n, colour);
  std::ranges::sort(found, std::greater<>());
  std::string out;
  for (std::size_t i = 0; i < found.size() && i < 3; ++i)
    out += fmt::format("#{:06x} x{} ", found[i].second, found[i].first);
  return out;
}

// The dialog on screen, frame and all; none while none is. Main thread.
std::optional<GdkRectangle> open_dialog_area() {
  std::optional<GdkRectangle> out;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(l->data)), &frame);
      out = frame;
    }
  g_list_free(toplevels);
  return out;
}

void close_open_dialogs() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
  g_list_free(toplevels);
}

// While About or the company environment's dialog was open, `main` showed
// nothing of the offline page but its empty background: both dialogs sat in
// the middle of the window, over all the page says. The page stays in sight
// beside each, message and button, and whole again once it has closed.
TEST_F(DesktopMain, TheOfflinePageStaysInSightWhileADialogIsOpen) {
  struct Case {
    const char* name;
    std::function<void(ShellHandle)> open;  // on the main thread, as the menu's item does
  };
  const Case cases[] = {
      {"About",
       [](ShellHandle app) {
         activate_application_menu_item(app.get_window(config::kMainWindowLabel)->native_handle(), "About Selka");
       }},
      {"the company environment", [](ShellHandle app) { environment::subdomain::prompt(app); }},
  };
  // The laptop's screen with its panel, and "main" as the program makes it.
  TopPanel panel(24);
  ASSERT_TRUE(panel.ready()) << "the window manager did not take the panel off the work area";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    auto def = test_app(environment::offline_url("https://selka.invalid/"), {}, reports);
    def.schemes.emplace(std::string(environment::kOfflineScheme), environment::serve_offline_page);
    give_main_its_usual_size(def);
    def.build_menu = [](ShellHandle, shell::Menu menu) -> Result<shell::Menu> { return menu; };
    backends::gtk::GtkBackend backend;
    auto result = run_app(backend, def, [&](ShellHandle app) {
      SCOPED_TRACE(c.name);  // the body's own thread
      void* native = show_main_window(app);
      ASSERT_TRUE(native) << "no main window to show";
      GtkWidget* view = on_main(app, [&] {
        GList* rows = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(native))));
        auto* last = GTK_WIDGET(g_list_last(rows)->data);
        g_list_free(rows);
        return last;
      });
      ASSERT_TRUE(eventually(app, [&] { return gtk_widget_get_mapped(view) && offline_page_in_sight(on_screen(view)); }))
          << "the offline page was never drawn";
      // Queued: the company environment's dialog runs a loop of its own until answered.
      ASSERT_TRUE(app.run_on_main([app, open = c.open] { open(app); }));
      ASSERT_TRUE(eventually(app, [&] { return open_dialog_area().has_value(); })) << "the dialog did not open";
      const GdkRectangle page = on_main(app, [&] { return on_screen(view); });
      // Where the dialog is when the screen is read: it may still be growing.
      std::optional<GdkRectangle> dialog;
      EXPECT_TRUE(eventually(app, [&] {
        dialog = open_dialog_area();
        return dialog && offline_page_in_sight(page, *dialog);
      })) << "beside the dialog: " << on_main(app, [&] { return dialog ? most_found(page, *dialog) : "no dialog"; });
      on_main(app, [] { close_open_dialogs(); });
      EXPECT_TRUE(eventually(app, [&] { return !open_dialog_area(); })) << "the dialog did not close";
      EXPECT_TRUE(eventually(app, [&] { return offline_page_in_sight(on_screen(view)); }))
          << "once the dialog has closed";
      app->exit(0);
    });
    ASSERT_TRUE(result);
  }
}

// A bus of the program's own, with no indicator host on it, for all its
// tests: the tray icons take the XEmbed road whatever the machine runs.
class OwnSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_.emplace();
    if (!bus_->skip_reason()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::optional<testing::PrivateBus> bus_;
};
[[maybe_unused]] ::testing::Environment* const own_session_bus = ::testing::AddGlobalTestEnvironment(new OwnSessionBus);

}  // namespace
}  // namespace selka::gui_test
