// The page's platform services on the real GTK shell under a virtual X
// server: a page makes the tray icon, uses the clipboard, hears another
// window's events, resizes and hides its own popup, grabs a global shortcut,
// and is refused a file URL by the opener.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "config/access.hpp"
#include "config/permissions.hpp"
#include "gui_support.hpp"
#include "backends/gtk/gtk_backend.hpp"
#include "shell_plugins/shell_plugins.hpp"

namespace selka::gui_test {
namespace {

using shell::ShellHandle;

// Runs pages on the real GTK backend whose scripts call the shell's services and send their
// results back through the 'report' command. The test bodies take these reports by kind, drive the
// windows natively and then exit with code 0. The bodies only record what they see in variables
// captured by reference, and all assertions run after run_app returns. route_to_services chains a
// PluginSet in front of, or behind, each handler that test_app has already set on the definition.
// This is the URL the main window loads.
constexpr const char* kMainUrl = "selka-test://app/index.html";

}  // namespace

// Used from inside on_main in the first test, which expects true once Ctrl+Shift+F12 has been
// pressed on the X server.
bool press_chord(const std::vector<std::string>& keysym_names);  // x11_keys.cpp

namespace {

// Wraps a script in a full document and defines api, ev and settle for it. settle turns a rejected
// call into {ok: false, error} instead of a throw, so one failing service does not end the async
// block. That is why the assertions below read ["ok"], ["value"] and ["error"].
std::string page(const std::string& script) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>services</title></head><body><script>"
         "const api = window.selka.core; const ev = window.selka.event;\n"
         "async function settle(p) { try { return {ok: true, value: await p}; } catch (e) { return {ok: false, error: e}; } }\n" +
         script + "</script></body></html>";
}

// The shortcut listener is set up before the register call, so the later key press has somewhere
// to arrive. The tray image is 16*16*4 = 1024 bytes, all 200. Every service result is collected in
// r and sent as a single 'main' report.
const char* kMainScript = R"js(
ev.listen('global-shortcut://triggered', e => api.invoke('report', {kind: 'shortcut', payload: e.payload}));
(async () => {
  const r = {};
  const img = await api.invoke('image.from_rgba', {rgba: Array(16 * 16 * 4).fill(200), width: 16, height: 16});
  const menu = await api.invoke('menu.create', {kind: 'Menu', items: [
      {id: 'show', text: 'Show Selka'}, {kind: 'Check', id: 'dnd', text: 'Do not disturb'}]});
  r.tray = await settle(api.invoke('tray.create', {id: 'selka-main', icon: img, menu: menu.rid, tooltip: 'Selka'}));
  r.found = await settle(api.invoke('tray.find', {id: 'selka-main'}));
  r.clipWrite = await settle(api.invoke('clipboard.write_text', {text: 'Selka \u2713 +49 30 1234567'}));
  r.clipRead = await settle(api.invoke('clipboard.read_text'));
  r.fileUrl = await settle(api.invoke('opener.open_url', {url: 'file:///etc/passwd'}));
  r.shortcut = await settle(api.invoke('global-shortcut.register', {shortcut: 'Ctrl+Shift+F12'}));
  r.inner = await settle(api.invoke('window.inner_size'));
  r.webview = await settle(api.invoke('webview.size'));
  await api.invoke('report', {kind: 'main', results: r});
})();
)js";

// Listens for 'greeting' and 'note' on its own, and also asks to hear 'note' when it is emitted to
// main. It reports 'popup-ready' only after that request has settled.
const char* kPopupScript = R"js(
ev.listen('greeting', e => api.invoke('report', {kind: 'greeting', payload: e.payload}));
ev.listen('note', e => api.invoke('report', {kind: 'note', payload: e.payload}));
(async () => {
  const listen = await settle(api.invoke('event.listen', {event: 'note', target: 'main'}));
  await api.invoke('report', {kind: 'popup-ready', listen});
})();
)js";

// The services behind the test page's own handlers, composed as the
// program composes them.
void route_to_services(shell::AppDefinition& def, shell_plugins::AppHooks hooks) {
  // One shared PluginSet is captured by all four handlers below.
  auto services = std::make_shared<const shell_plugins::PluginSet>(std::move(hooks), def.config);
  def.dispatch_command = [services, next = std::move(def.dispatch_command)](shell::CommandCall call) {
    // Plugin commands go to the services. Any other command goes to the previous handler, and the
    // result is false when there is none.
    if (shell_plugins::is_plugin_key(call.command)) return services->dispatch(std::move(call));
    return next && next(std::move(call));
  };
  def.on_window_event = [services, next = std::move(def.on_window_event)](
                            shell::ShellHandle app, shell::ShellWindow window, const shell::WindowEvent& event) {
    // For window events the previous handler runs first and the services run second.
    if (next) next(app, window, event);
    services->window_event(app, window, event);
  };
  def.on_run_event = [services, next = std::move(def.on_run_event)](shell::ShellHandle app,
                                                                     const shell::RunEvent& event) {
    // For run events the services run before the previous handler.
    services->run_event(app, event);
    if (next) next(app, event);
  };
  def.on_menu_event = [services, next = std::move(def.on_menu_event)](shell::ShellHandle app, std::string_view id) {
    // The previous menu handler runs only for events the services did not handle.
    if (!services->menu_event(app, id) && next) next(app, id);
  };
}

TEST(GtkPluginSet, TrayClipboardEventsPopupGeometryShortcutsAndOpener) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page(kMainScript)}, {"/popup.html", page(kPopupScript)}}, reports);
  auto authority = config::build_permissions("selka.example", "https://selka.example/");
  ASSERT_TRUE(authority) << authority.error();
  shell_plugins::AppHooks hooks;
  hooks.check_open_url = [a = *authority](std::string_view url, std::optional<std::string_view> program) {
    return config::check_open_url(*a, url, program);
  };
  route_to_services(def, std::move(hooks));

  backends::gtk::GtkBackend backend;
  Json main_results, greeting, note, shortcut;
  bool tray_found = false, resized = false, hidden = false;
  int popup_width = 0, popup_height = 0;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    if (auto r = reports.take_kind("main")) main_results = (*r)["results"];
    tray_found = app->find_tray_icon("selka-main").has_value();

    shell::WindowSettings popup;
    popup.label = "call-popup";
    popup.url = "selka-test://app/popup.html";
    popup.size = {420, 260};
    auto created = app->create_window(popup);
    EXPECT_TRUE(created) << (created ? "" : created.error());
    // Waiting for 'popup-ready' makes sure the popup's listeners exist before main emits anything
    // at it.
    EXPECT_TRUE(reports.take_kind("popup-ready"));

    // Main's page speaks to the popup: one event sent to it, one sent to
    // main that the popup listens for natively.
    auto main = app.get_window("main");
    (void)main->eval("selka.core.invoke('event.emit_to', {target: 'call-popup', event: 'greeting', payload: {from: 'main'}});"
                     "selka.core.invoke('event.emit_to', {target: 'main', event: 'note', payload: 7});");
    if (auto r = reports.take_kind("greeting")) greeting = (*r)["payload"];
    // The 'note' event was emitted to main, so it can reach the popup only through the
    // event.listen request in kPopupScript.
    if (auto r = reports.take_kind("note")) note = (*r)["payload"];

    // The popup's page resizes its own window, then hides it.
    auto win = app.get_window("call-popup");
    (void)win->eval("selka.core.invoke('window.set_size', {width: 333, height: 222})"
                    ".then(() => selka.core.invoke('report', {kind: 'resized'}));");
    EXPECT_TRUE(reports.take_kind("resized"));
    auto* gtk_win = static_cast<GtkWidget*>(win->native_handle());
    resized = eventually(app, [&] {
      GdkWindow* gdk = gtk_widget_get_window(gtk_win);
      if (!gdk) return false;
      popup_width = gdk_window_get_width(gdk);
      popup_height = gdk_window_get_height(gdk);
      return popup_width == 333 && popup_height == 222;
    });
    // The screenshot is taken through on_main.
    on_main(app, [] { return save_screenshot(results_dir() / "services-popup-resized.png"); });
    (void)win->eval("selka.core.invoke('window.hide').then(() => selka.core.invoke('report', {kind: 'hidden'}));");
    EXPECT_TRUE(reports.take_kind("hidden"));
    hidden = eventually(app, [&] {
      GdkWindow* gdk = gtk_widget_get_window(gtk_win);
      // Counts as hidden once the widget is invisible and its GDK window is either gone or not
      // visible.
      return !gtk_widget_get_visible(gtk_win) && (!gdk || !gdk_window_is_visible(gdk));
    });

    // The user presses the grabbed combination on the X server.
    EXPECT_TRUE(on_main(app, [] { return press_chord({"Control_L", "Shift_L", "F12"}); }));
    if (auto r = reports.take_kind("shortcut")) shortcut = (*r)["payload"];
    app->exit(0);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);

  ASSERT_TRUE(main_results.is_object()) << "the main page never reported";
  EXPECT_EQ(main_results["tray"]["ok"], true) << main_results["tray"].dump();
  EXPECT_EQ(main_results["tray"]["value"]["id"], "selka-main");
  EXPECT_TRUE(main_results["found"]["value"].is_number()) << main_results["found"].dump();
  EXPECT_TRUE(tray_found) << "find_tray_icon did not find the icon the page made";

  EXPECT_EQ(main_results["clipWrite"]["ok"], true) << main_results["clipWrite"].dump();
  // The text contains a non-ASCII check mark, so the round trip also checks that UTF-8 comes back
  // unchanged.
  EXPECT_EQ(main_results["clipRead"]["value"], "Selka \u2713 +49 30 1234567") << main_results["clipRead"].dump();

  EXPECT_EQ(main_results["fileUrl"]["ok"], false);
  EXPECT_EQ(main_results["fileUrl"]["error"], "Not allowed to open url file:///etc/passwd");

  EXPECT_EQ(main_results["inner"]["value"]["width"], 640) << main_results["inner"].dump();
  EXPECT_EQ(main_results["webview"]["ok"], true) << main_results["webview"].dump();

  EXPECT_EQ(greeting, Json({{"from", "main"}}));
  EXPECT_EQ(note, 7) << "the popup's native listener did not hear the event sent to main";

  EXPECT_TRUE(resized) << "popup is " << popup_width << "x" << popup_height << ", expected 333x222";
  EXPECT_TRUE(hidden) << "the popup is still shown";

  EXPECT_EQ(main_results["shortcut"]["ok"], true) << main_results["shortcut"].dump();
  EXPECT_EQ(shortcut, Json({{"shortcut", "Ctrl+Shift+F12"}, {"state", "Pressed"}})) << shortcut.dump();
}

// Queries window and shell state, then installs a window menu with a submenu, a separator, a
// checked item and Quit. The page polls webview.position every 20 ms for up to 60 s until y > 0.
// It also asks for a predefined Services item, which the assertions expect this shell to refuse.
const char* kMenuScript = R"js(
ev.listen('menu://activated', e => api.invoke('report', {kind: 'menu', payload: e.payload}));
(async () => {
  const r = {};
  r.shell = await settle(api.invoke('app.shell_version'));
  r.theme = await settle(api.invoke('window.theme'));
  r.decorated = await settle(api.invoke('window.is_decorated'));
  r.inner = await settle(api.invoke('window.inner_position'));
  r.cursor = await settle(api.invoke('window.cursor_position'));
  const menu = await api.invoke('menu.create', {kind: 'Menu', items: [
      {kind: 'Submenu', text: 'Selka', items: [{id: 'prefs', text: 'Preferences', accelerator: 'CmdOrCtrl+P'},
                                               {kind: 'Predefined', item: 'Separator'},
                                               {kind: 'Check', id: 'dnd', text: 'Do not disturb', checked: true},
                                               {kind: 'Predefined', item: 'Quit'}]}]});
  r.windowMenu = await settle(api.invoke('menu.set_as_window_menu', {rid: menu.rid}));
  // GTK lays the window out again after the menu bar goes in; the web view
  // moves down only then, so the page asks until the layout has run.
  for (const until = Date.now() + 60000; Date.now() < until;) {
    r.webview = await settle(api.invoke('webview.position'));
    if (r.webview.value && r.webview.value.y > 0) break;
    await new Promise(done => setTimeout(done, 20));
  }
  r.copy = await settle(api.invoke('menu.create', {kind: 'Predefined', item: 'Copy'}));
  r.services = await settle(api.invoke('menu.create', {kind: 'Menu', items: [{kind: 'Predefined', item: 'Services'}]}));
  r.servicesShown = await settle(api.invoke('menu.set_as_app_menu', {rid: r.services.value.rid}));
  await api.invoke('report', {kind: 'menus', results: r});
})();
)js";

GtkWidget* find_widget(GtkWidget* w, GType type) {
  // Depth-first search that returns w itself when it matches, otherwise the first match among its
  // children in list order. Non-containers that do not match give nullptr.
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* found = nullptr;
    for (GList* l = children; l && !found; l = l->next) found = find_widget(GTK_WIDGET(l->data), type);
    g_list_free(children);
    return found;
  }
  return nullptr;
}

// The labels of a menu shell's items, and the item with a label.
GtkWidget* menu_item(GtkWidget* shell, const std::string& label) {
  // Items that are not menu items, and items without a label, are skipped. The first item whose
  // label is equal wins, and nullptr means no item matched.
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    auto* item = GTK_WIDGET(l->data);
    if (!GTK_IS_MENU_ITEM(item)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (text && label == text) found = item;
  }
  g_list_free(children);
  return found;
}

TEST(GtkPluginSet, QueriesAndPageMenusInTheMenuBar) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page(kMenuScript)}}, reports);
  route_to_services(def, {});
  backends::gtk::GtkBackend backend;
  Json results, picked;
  bool bar_found = false, checked = false;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    if (auto r = reports.take_kind("menus")) results = (*r)["results"];
    auto main = app.get_window("main");
    auto* win = static_cast<GtkWidget*>(main->native_handle());
    // The page's menu bar is in the window; the user picks "Preferences".
    bar_found = on_main(app, [&] {
      GtkWidget* bar = find_widget(win, GTK_TYPE_MENU_BAR);
      GtkWidget* top = bar ? menu_item(bar, "Selka") : nullptr;
      GtkWidget* sub = top ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)) : nullptr;
      GtkWidget* prefs = sub ? menu_item(sub, "Preferences") : nullptr;
      GtkWidget* dnd = sub ? menu_item(sub, "Do not disturb") : nullptr;
      // True only for a check item whose mark is shown, matching checked: true in kMenuScript.
      checked = dnd && GTK_IS_CHECK_MENU_ITEM(dnd) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(dnd));
      if (prefs) gtk_menu_item_activate(GTK_MENU_ITEM(prefs));
      return prefs != nullptr;
    });
    if (auto r = reports.take_kind("menu")) picked = (*r)["payload"];
    app->exit(0);
  });
  ASSERT_TRUE(result);
  ASSERT_TRUE(results.is_object()) << "the page never reported";
  // The shell reports its version with a "gtk 3." prefix.
  EXPECT_TRUE(results["shell"]["value"].get<std::string>().starts_with("gtk 3.")) << results["shell"].dump();
  EXPECT_TRUE(results["theme"]["value"] == "light" || results["theme"]["value"] == "dark") << results["theme"].dump();
  EXPECT_EQ(results["decorated"]["value"], true);
  EXPECT_TRUE(results["inner"]["value"].contains("x")) << results["inner"].dump();
  EXPECT_TRUE(results["cursor"]["value"].contains("y")) << results["cursor"].dump();
  EXPECT_EQ(results["windowMenu"]["ok"], true) << results["windowMenu"].dump();
  // The web view sits below the menu bar.
  EXPECT_GT(results["webview"]["value"]["y"].get<int>(), 0) << results["webview"].dump();
  EXPECT_EQ(results["copy"]["ok"], true);
  // Predefined Services is refused with this exact error text.
  EXPECT_EQ(results["servicesShown"]["error"], "the shell has no predefined item `services`");
  EXPECT_TRUE(bar_found) << "the page's menu bar is not in the window";
  EXPECT_TRUE(checked) << "the check item does not show its mark";
  EXPECT_EQ(picked, Json({{"id", "prefs"}}));
}

}  // namespace
}  // namespace selka::gui_test
