// The real GTK shell on a small desktop of its own, a 1366x768 virtual
// screen: tray icons in an XEmbed tray, the main window's minimum size under
// a panel, and the popups with and without a compositing manager. GLib
// criticals are fatal here as in every GUI test.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "config/window_labels.hpp"
#include "desktop.hpp"
#include "gui_support.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_core.hpp"
#include "shell/gtk/tray.hpp"
#include "support/private_services.hpp"

namespace selka::gui_test {
namespace {

using shell::ShellHandle;
using shell::ShellWindow;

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
  if (!shell::gtk::TrayHost::available()) GTEST_SKIP() << "built without AppIndicator";
  XEmbedTray tray;
  ASSERT_TRUE(tray.ready()) << "the test's tray did not get the tray selection";
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", kPage}}, reports);
  shell::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    auto* core = shell::gtk::gtk_core_of(app);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      Status created;
      on_main(app, [&] {
        shell::gtk::TrayIconSpec spec;
        spec.id = "selka-main";
        spec.title = "Selka";
        shell::MenuItem show;
        show.id = "show";
        show.title = "Show Selka";
        spec.menu = {show};
        created = core->tray().create(spec, [](const std::string&) {});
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

}  // namespace
}  // namespace selka::gui_test

int main(int argc, char** argv) {
  selka::gui_test::make_private_home();
  // A bus of the test's own, with no indicator host on it: the tray icons
  // take the XEmbed road whatever the machine runs.
  selka::testing::PrivateBus bus;
  if (!bus.skip_reason()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
