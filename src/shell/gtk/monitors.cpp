/*
 * Describes GDK monitors in physical pixels. describe_monitor is the single place that builds a
 * Monitor; the listing, primary, point and window lookups all go through it. When GDK reports no
 * model, index_of supplies the index used in the fallback name.
 */
#include "shell/gtk/monitors.hpp"

#include <string>

namespace selka::shell::gtk {

namespace {

// Scales GDK's logical rectangle by the integer factor; for example, 1920x1080 at scale 2 becomes
// 3840x2160.
Rect physical(const GdkRectangle& r, int scale) {
  return Rect{PhysicalPosition{r.x * scale, r.y * scale},
              PhysicalSize{static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale)}};
}

// A monitor that is not found yields 0, so its fallback name becomes "monitor 0".
int index_of(GdkDisplay* display, GdkMonitor* monitor) {
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return 0;
}

}  // namespace

Monitor describe_monitor(GdkMonitor* monitor, int index) {
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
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

std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(describe_monitor(gdk_display_get_monitor(display, i), i));
  return out;
}

std::optional<Monitor> primary_monitor_now() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || gdk_display_get_n_monitors(display) == 0) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // GDK may report no primary monitor; the first one stands in for it.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  return describe_monitor(monitor, index_of(display, monitor));
}

// x and y are compared with physical frames, and the first monitor in display order that contains
// them wins.
std::optional<Monitor> monitor_at_point(double x, double y) {
  for (auto& m : list_monitors())
    if (rect_contains(m.frame, x, y)) return std::move(m);
  return std::nullopt;
}

std::optional<Monitor> monitor_of(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !window) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  // An unrealized window has no GdkWindow, so the monitor is looked up from the window's position
  // instead.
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

}  // namespace selka::shell::gtk
