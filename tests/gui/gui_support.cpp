/*
 * Support routines for the GUI tests, which run the GTK backend on the main thread while a test
 * body drives it from a worker thread. Pages served under the "selka-test" scheme call back
 * through dispatch_command, and their "report" calls land in a Reports queue that the body waits
 * on with take. The screenshot and menu helpers walk live GTK widgets, so they belong on the main
 * thread, typically reached through on_main. The private home is made once per process and never
 * removed here.
 */
#include "gui_support.hpp"

#include "backends/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "util/url.hpp"

namespace selka::gui_test {

std::filesystem::path make_private_home() {
  // Kept to the end of the process: the web processes may write there until
  // the very last moment.
  static auto* const home = [] {
    auto* made = new selka::testing::PrivateHome("gui");
    made->add_cache_and_runtime();
    return made;
  }();
  return home->root();
}

std::filesystem::path results_dir() {
  // A compile-time path; create_directories throws std::filesystem_error when it cannot make it.
  std::filesystem::path dir(SELKA_GUI_RESULTS_DIR);
  std::filesystem::create_directories(dir);
  return dir;
}

void Reports::add(Json value) {
  {
    std::lock_guard lock(m_);
    items_.push_back(std::move(value));
  }
  // Notified outside the lock so a woken take can take the mutex at once; every waiter rechecks
  // its own match.
  cv_.notify_all();
}

std::optional<Json> Reports::take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds patience) {
  std::unique_lock lock(m_);
  std::optional<Json> found;
  // The predicate runs before any wait, so a report that is already queued returns at once; on
  // time-out it is checked once more and found stays empty. With [{kind:"a"},{kind:"b"}],
  // take_kind("b") returns the second and leaves [{kind:"a"}].
  cv_.wait_for(lock, patience, [&] {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        items_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Json> Reports::take_kind(const std::string& kind, std::chrono::milliseconds patience) {
  // Reports that are not objects never match.
  return take([&](const Json& j) { return j.is_object() && j.value("kind", "") == kind; }, patience);
}

std::vector<Json> Reports::all() const {
  std::lock_guard lock(m_);
  // A copy taken under the lock; nothing is removed, unlike take.
  return {items_.begin(), items_.end()};
}

Result<int> run_app(shell::Backend& backend, shell::AppDefinition def,
                    std::function<void(shell::ShellHandle)> body) {
  std::thread worker;
  // Set on the main thread once anything asked the application to end.
  auto exit_requested = std::make_shared<std::atomic<bool>>(false);
  auto inner_event = std::move(def.on_run_event);
  def.on_run_event = [inner_event, exit_requested](shell::ShellHandle app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::ExitRequested) exit_requested->store(true);
    if (inner_event) inner_event(std::move(app), event);
  };
  auto inner_setup = std::move(def.setup);
  // Captures worker by reference: this is sound only because backend.run blocks until the loop
  // ends and the join below follows it. If setup never runs, worker stays empty and is not joined.
  def.setup = [&worker, inner_setup, body, exit_requested](shell::ShellHandle app) {
    if (inner_setup) inner_setup(app);
    worker = std::thread([app, body, exit_requested] {
      body(app);
      // A body that returns without ending the application, as a failed
      // ASSERT_* does, would leave the loop running until ctest's time-out:
      // it ends here with status 1. Queued behind the body's own requests,
      // so an exit the body asked for is seen first.
      (void)app.run_on_main([app, exit_requested] {
        if (!exit_requested->load()) app->exit(1);
      });
    });
  };
  auto result = backend.run(std::move(def));
  // The body may still be running after the loop ended, so it is joined before its captures go out
  // of scope.
  if (worker.joinable()) worker.join();
  return result;
}

shell::AppDefinition test_app(std::string main_url, std::map<std::string, std::string> pages, Reports& reports) {
  auto config = std::make_shared<shell::ConfigView>();
  config->product_name = "Selka";
  config->version = "2.0.16";
  config->identifier = "com.drennet.selka.gui-test";
  config->main_url = main_url;
  config->deep_link_schemes = {"tel", "callto", "sip", "selka", "selka2"};
  config->main_window.label = "main";
  config->main_window.title = "Selka";
  config->main_window.url = main_url;
  config->main_window.size = {640, 480};
  config->main_window.user_agent = "selka2";

  shell::AppDefinition def;
  def.config = config;
  def.args = {"selka-gui-test"};
  // An unparseable URL or an unknown path gets a 404 plain-text reply; a found page keeps the
  // default status.
  def.schemes["selka-test"] = [pages = std::move(pages)](const std::string& url) {
    shell::SchemeResponse r;
    auto parsed = util::Url::parse(url);
    auto it = parsed ? pages.find(parsed->path()) : pages.end();
    if (it == pages.end()) {
      r.status = 404;
      r.headers = {{"Content-Type", "text/plain"}};
      r.body = "not found";
      return r;
    }
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body = it->second;
    return r;
  };
  // Captures reports by reference: the Reports object must outlive the application run. Returning
  // false leaves an unknown command to whatever handles unclaimed calls.
  def.dispatch_command = [&reports](shell::CommandCall call) {
    const std::string& c = call.command;
    if (c == "report") {
      // A report without arguments is stored as JSON null.
      Json value = call.args ? *call.args : Json();
      reports.add(value);
      call.reply.resolve_json("null");
    } else if (c == "echo") {
      call.reply.resolve_json(call.args ? call.args->dump() : "null");
    } else if (c == "echo_async") {
      // The call is copied into the task, so the reply is resolved off the dispatching thread.
      runtime::spawn_async_task([call] { call.reply.resolve_json(call.args ? call.args->dump() : "null"); });
    } else if (c == "whoami") {
      call.reply.resolve_json(Json{{"origin", call.origin}, {"window", call.window_label}}.dump());
    } else if (c == "byte_count") {
      // Calls sent with JSON arguments carry no bytes and are rejected here.
      if (!call.bytes) call.reply.reject("expected a byte body");
      else call.reply.resolve_json(std::to_string(call.bytes->size()));
    } else if (c == "fail") {
      call.reply.reject("it failed on purpose");
    } else if (c == "drop") {
      // The reply goes out of scope unanswered.
    } else {
      return false;
    }
    return true;
  };
  return def;
}

backends::gtk::TrayIconSpec main_tray_icon() {
  backends::gtk::TrayIconSpec spec;
  spec.id = "selka-main";
  spec.title = "Selka";
  shell::MenuItem show;
  show.id = "show";
  show.title = "Show Selka";
  spec.menu = {show};
  return spec;
}

namespace {

// The search stops at a web view and does not descend into it; non-containers end the recursion.
void find_web_views(GtkWidget* widget, std::vector<WebKitWebView*>& out) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    out.push_back(WEBKIT_WEB_VIEW(widget));
    return;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l; l = l->next) find_web_views(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

// WebKit draws through its compositor, which a capture of the X screen does
// not see; each visible web view's own snapshot is laid over the capture.
cairo_surface_t* snapshot_of(WebKitWebView* view) {
  struct Wait {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } wait;
  // The callback writes into wait on this stack frame; the loop below keeps the frame alive until
  // it has run.
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        w->done = true;
      },
      &wait);
  // Each turn of the loop blocks until something happened: no pace.
  (void)testing::eventually(
      [&] {
        // Iterates the default main context, so this must run on the thread that owns it, the GTK
        // main thread. A failed or timed-out snapshot returns null.
        if (!wait.done) g_main_context_iteration(nullptr, TRUE);
        return wait.done;
      },
      kPatience, std::chrono::microseconds::zero());
  return wait.surface;
}

}  // namespace

bool save_screenshot(const std::filesystem::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return false;
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  // The X capture of the whole root window; web content shows up here only through the overlay
  // below.
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!pixels) return false;
  cairo_surface_t* canvas = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(canvas);
  gdk_cairo_set_source_pixbuf(cr, pixels, 0, 0);
  cairo_paint(cr);
  g_object_unref(pixels);

  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* top = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(top)) continue;
    std::vector<WebKitWebView*> views;
    find_web_views(top, views);
    for (WebKitWebView* view : views) {
      if (!gtk_widget_get_mapped(GTK_WIDGET(view))) continue;
      int x = 0, y = 0;
      // The origin is that of the view's GdkWindow. A view without a window of its own shares its
      // parent's, so the allocation offset is added: an origin of (100,50) with an allocation at
      // (0,30) paints at (100,80).
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &x, &y);
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(view), &a);
      if (cairo_surface_t* shot = snapshot_of(view)) {
        cairo_set_source_surface(cr, shot, x + (gtk_widget_get_has_window(GTK_WIDGET(view)) ? 0 : a.x),
                                 y + (gtk_widget_get_has_window(GTK_WIDGET(view)) ? 0 : a.y));
        cairo_paint(cr);
        cairo_surface_destroy(shot);
      }
    }
  }
  g_list_free(toplevels);
  cairo_destroy(cr);
  // Creates the folder first, since cairo only writes into an existing directory.
  std::filesystem::create_directories(file.parent_path());
  const bool ok = cairo_surface_write_to_png(canvas, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(canvas);
  return ok;
}

namespace {

// The first submenu of a window's menu bar, or null.
GtkWidget* application_submenu(void* gtk_window) {
  // Expects the window's child to be a container whose first row is the menu bar; any other first
  // row gives null.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(gtk_window));
  GList* rows = gtk_container_get_children(GTK_CONTAINER(box));
  GtkWidget* bar = rows && GTK_IS_MENU_BAR(rows->data) ? GTK_WIDGET(rows->data) : nullptr;
  g_list_free(rows);
  if (!bar) return nullptr;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  // Only the first top-level item of the bar is used.
  GtkWidget* submenu = tops ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops->data)) : nullptr;
  g_list_free(tops);
  return submenu;
}

}  // namespace

std::vector<std::string> application_menu_titles(void* gtk_window) {
  std::vector<std::string> titles;
  GtkWidget* submenu = application_submenu(gtk_window);
  if (!submenu) return titles;
  GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
  for (GList* l = items; l; l = l->next)
    titles.emplace_back(GTK_IS_SEPARATOR_MENU_ITEM(l->data) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
  g_list_free(items);
  return titles;
}

bool activate_application_menu_item(void* gtk_window, const std::string& title) {
  GtkWidget* submenu = application_submenu(gtk_window);
  if (!submenu) return false;
  GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
  bool found = false;
  // The loop ends after the first matching label, so of two items with one title only the first is
  // activated; items without a label are skipped.
  for (GList* l = items; l && !found; l = l->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(l->data)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
    if (label && title == label) {
      gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
      found = true;
    }
  }
  g_list_free(items);
  return found;
}

}  // namespace selka::gui_test
