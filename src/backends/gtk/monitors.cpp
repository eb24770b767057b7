/*
 * Reads GDK's monitors and scales each one's logical geometry and work area to physical pixels by
 * its integer scale factor. The lookups rebuild this description from GDK on every call. A
 * process-wide MonitorWatch keeps change callbacks by id. The first watch_monitors call connects
 * the screen's monitors-changed signal and, on X11, a root-window filter for work-area properties.
 * Both paths go through tell_watchers, which folds a burst of changes into one idle call. None of
 * this state is locked, so it all stays on the main thread.
 */
#include "backends/gtk/monitors.hpp"

#include <map>
#include <string>

// Xlib last: its macros (Status, Bool) would rewrite the shell's names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace selka::backends::gtk {

namespace {

// For example, logical (10, 20) 800×600 at scale 2 gives physical (20, 40) 1600×1200.
shell::Rect physical(const GdkRectangle& r, int scale) {
  return shell::Rect{shell::PhysicalPosition{r.x * scale, r.y * scale},
              shell::PhysicalSize{static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale)}};
}

// A monitor that is not found counts as index 0.
int index_of(GdkDisplay* display, GdkMonitor* monitor) {
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return 0;
}

}  // namespace

shell::Monitor describe_monitor(GdkMonitor* monitor, int index) {
  shell::Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  // A missing or empty model name falls back to the index, for example "monitor 2".
  m.name = model && *model ? model : "monitor " + std::to_string(index);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  m.frame = physical(geometry, scale);
  m.work_area = physical(work, scale);
  m.scale_factor = scale;
  return m;
}

std::vector<shell::Monitor> list_monitors() {
  std::vector<shell::Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(describe_monitor(gdk_display_get_monitor(display, i), i));
  return out;
}

std::optional<shell::Monitor> primary_monitor_now() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || gdk_display_get_n_monitors(display) == 0) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // No primary monitor may be set, in which case the first one stands in.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  return describe_monitor(monitor, index_of(display, monitor));
}

std::optional<shell::Monitor> monitor_at_point(double x, double y) {
  // Only an exact hit in a physical frame counts, and the list is read fresh on each call.
  for (auto& m : list_monitors())
    if (shell::rect_contains(m.frame, x, y)) return std::move(m);
  return std::nullopt;
}

std::optional<shell::Monitor> monitor_of(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !window) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  // A realized window lets GDK choose the monitor holding most of it. Otherwise the position GTK
  // reports is used.
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window))) {
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  } else {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!monitor) return std::nullopt;
  return describe_monitor(monitor, index_of(display, monitor));
}

namespace {

struct MonitorWatch {
  std::map<guint, std::function<void()>> watchers;
  // Ids start at 1 and are never reused, so stopping an old id cannot remove a newer watcher.
  guint next_id = 1;
  bool installed = false;
  // 0 means no idle call is queued.
  guint pending = 0;  // the idle call that tells the watchers
};

MonitorWatch& monitor_watch() {
  static MonitorWatch watch;
  return watch;
}

// Told from an idle call, once for changes that come together, and outside
// GDK's reading of the X events.
void tell_watchers() {
  MonitorWatch& watch = monitor_watch();
  // While one call is queued, further changes fold into it.
  if (watch.pending) return;
  watch.pending = g_idle_add(
      +[](gpointer) -> gboolean {
        MonitorWatch& w = monitor_watch();
        // Cleared before telling, so a change caused by a watcher queues a new call.
        w.pending = 0;
        // A copy: a watcher may stop watching while it is told.
        const auto watchers = w.watchers;
        for (const auto& [id, changed] : watchers)
          if (w.watchers.contains(id)) changed();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// The window manager publishes the work areas as properties of the root
// window: _NET_WORKAREA, and GTK's own _GTK_WORKAREAS_D<desktop>.
GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(native);
  // Every event, matched or not, continues to GDK, so this filter only observes.
  if (event->type != PropertyNotify) return GDK_FILTER_CONTINUE;
  GdkDisplay* display = gdk_x11_lookup_xdisplay(event->xproperty.display);
  if (!display) return GDK_FILTER_CONTINUE;
  const char* name = gdk_x11_get_xatom_name_for_display(display, event->xproperty.atom);
  if (name && (g_str_equal(name, "_NET_WORKAREA") || g_str_has_prefix(name, "_GTK_WORKAREAS_D"))) tell_watchers();
  return GDK_FILTER_CONTINUE;
}

void install_monitor_watch() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return;
  g_signal_connect(screen, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer) { tell_watchers(); }), nullptr);
  GdkDisplay* display = gdk_screen_get_display(screen);
  // Displays other than X11 get only monitors-changed, without work-area changes.
  if (!GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* root = gdk_screen_get_root_window(screen);
  // Property changes of the root on top of whatever GDK already listens to.
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window xroot = gdk_x11_window_get_xid(root);
  XWindowAttributes attributes{};
  // X errors from reading and setting the root's mask are trapped and ignored rather than raised.
  gdk_x11_display_error_trap_push(display);
  if (XGetWindowAttributes(x, xroot, &attributes))
    XSelectInput(x, xroot, attributes.your_event_mask | PropertyChangeMask);
  gdk_x11_display_error_trap_pop_ignored(display);
  gdk_window_add_filter(root, on_root_event, nullptr);
}

}  // namespace

guint watch_monitors(std::function<void()> changed) {
  MonitorWatch& watch = monitor_watch();
  // This is installed once per process, and the signal and filter are never removed.
  if (!watch.installed) {
    install_monitor_watch();
    watch.installed = true;
  }
  const guint id = watch.next_id++;
  watch.watchers.emplace(id, std::move(changed));
  return id;
}

// An unknown id erases nothing.
void stop_watching_monitors(guint id) { monitor_watch().watchers.erase(id); }

}  // namespace selka::backends::gtk
