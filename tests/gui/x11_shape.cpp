// Kept apart: the X11 headers define macros (Status, Bool) that clash with
// the shell's names.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace selka::gui_test {

int input_rectangles(void* gtk_window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  if (!gdk_window) return -1;
  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), ShapeInput,
                                          &count, &ordering);
  if (rects) XFree(rects);
  return count;
}

}  // namespace selka::gui_test
