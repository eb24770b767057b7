// The one X11 call of the shell, kept apart: Xlib's macros (Status, Bool)
// clash with the shell's names.
#pragma once

#include <gtk/gtk.h>

namespace selka::backends::gtk {

// Gives the X input focus back to the root window, so none of ours holds
// it. Does nothing on a display that is not X11. Main thread.
void release_input_focus(GdkDisplay* display);

}  // namespace selka::backends::gtk
