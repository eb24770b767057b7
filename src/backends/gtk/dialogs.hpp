// Where the backend's dialogs open: the shell's own (dialogs.cpp) and the
// About panel (gtk_core.cpp).
#pragma once

#include <gtk/gtk.h>

namespace selka::backends::gtk {

// A dialog over a shown window opens at the top of that window, centred
// across it, as GNOME attaches a window's modal dialogs, so that the middle
// of the page stays in sight: a page such as the offline one says there what
// is wrong and offers its way out. The menu bar it covers is inert while the
// dialog is up anyway. Before the dialog shows; without a shown parent the
// window manager places it.
void attach_to_parent_top(GtkWindow* dialog);

}  // namespace selka::backends::gtk
