// A window on a Wayland display: the compositor places it and keeps the
// desktop's panels to itself, and GTK draws the title bar around the
// window's content. Kept apart like the X11 calls.
#pragma once

#include <gtk/gtk.h>

#include "backends/gtk/x11_frame.hpp"

namespace selka::backends::gtk {

// Whether the display is a Wayland compositor's: the program can neither
// place its windows nor learn where they are, nor see the panels.
bool is_wayland(GdkDisplay* display);
// The same for the window's display. Main thread.
bool compositor_places(GtkWidget* window);

// What the title bar GTK draws itself adds to the window's content, in
// GDK's units: the part of the window geometry it sends the compositor
// (xdg_surface.set_window_geometry) that is not the content, shadows left
// out. Measured as GTK lays the title bar out, by its height for the
// window's width, so that it holds before the window is first allocated.
// Nothing for a window without GTK's decorations (undecorated, or full
// screen). Main thread.
FrameExtents client_side_frame(GtkWindow* window);

}  // namespace selka::backends::gtk
