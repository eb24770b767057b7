// Monitors as GDK reports them, in physical pixels (GDK works in logical
// units scaled by each monitor's integer scale factor). Main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <vector>

#include "shell/shell.hpp"

namespace selka::backends::gtk {

shell::Monitor describe_monitor(GdkMonitor* monitor, int index);
std::vector<shell::Monitor> list_monitors();
std::optional<shell::Monitor> primary_monitor_now();
// The monitor whose frame holds the physical point, or none. Unlike
// gdk_display_get_monitor_at_point it never answers a nearby monitor.
std::optional<shell::Monitor> monitor_at_point(double x, double y);
// The monitor that holds most of the window (realized), or the one under its
// position otherwise.
std::optional<shell::Monitor> monitor_of(GtkWindow* window);

// Calls `changed` whenever a monitor comes, goes or changes, or the window
// manager changes a monitor's work area (a panel comes up): GDK itself tells
// only the former. Returns the id that stop_watching_monitors takes.
guint watch_monitors(std::function<void()> changed);
void stop_watching_monitors(guint id);

}  // namespace selka::backends::gtk
