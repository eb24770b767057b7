// The window manager's frame around a top-level window, as the window
// manager announces it on X11. Kept apart like the focus call: Xlib's macros
// (Status, Bool) clash with the shell's names.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace selka::backends::gtk {

// The widths of the frame's sides, in X pixels.
struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// Asks the window manager to announce the frame it will put around a
// realized window that is not mapped yet (_NET_REQUEST_FRAME_EXTENTS): the
// answer comes as a change of the window's _NET_FRAME_EXTENTS. Does nothing
// when the window manager does not offer it or the display is not X11.
// Main thread.
void request_frame_extents(GdkWindow* window);

// The frame the window manager announced for the window
// (_NET_FRAME_EXTENTS), or none before it did. Main thread.
std::optional<FrameExtents> announced_frame_extents(GdkWindow* window);

// Whether a property change of the window is that announcement.
bool is_frame_extents_change(const GdkEventProperty* event);

// Whether the window is on screen as the window manager shows it: mapped,
// with its frame and every other ancestor mapped. A reparenting window
// manager maps a new window inside its frame before it has placed the
// frame, and GDK already counts the window mapped when it asked for the
// map: until the window is viewable, where GDK finds it says nothing of
// where the window manager puts it. Elsewhere than on X11, GDK's own view.
// Main thread.
bool is_viewable(GdkWindow* window);

}  // namespace selka::backends::gtk
