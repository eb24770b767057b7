/*
 * Hands the X input focus to PointerRoot through Xlib, inside GDK's error trap.
 */
#include "backends/gtk/x11_focus.hpp"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace selka::backends::gtk {

void release_input_focus(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
  // The flush sends the request before the trap is popped, so any error it causes is ignored too.
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace selka::backends::gtk
