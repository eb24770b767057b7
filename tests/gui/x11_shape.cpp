// Kept apart: the X11 headers define macros (Status, Bool) that clash with
// the shell's names.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>

#include <string>
#include <vector>

namespace selka::gui_test {

// Counts the rectangles of the X window's input shape; 0 means no input region, so clicks fall
// through to what lies below. Returns -1 when the GTK window has no GdkWindow yet. The rectangles
// themselves are only freed, never read.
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

namespace selka::gui_test {

// Names the atoms in the window's _NET_WM_STATE, reading at most 64 of them. Empty when the window
// is unrealized or the property cannot be read.
std::vector<std::string> net_wm_state(void* gtk_window) {
  std::vector<std::string> names;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  if (!gdk_window) return names;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk_window), XInternAtom(display, "_NET_WM_STATE", False), 0, 64,
                         False, XA_ATOM, &type, &format, &count, &after, &data) != Success || !data)
    return names;
  auto* atoms = reinterpret_cast<Atom*>(data);
  for (unsigned long i = 0; i < count; ++i) {
    char* name = XGetAtomName(display, atoms[i]);
    if (name) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  XFree(data);
  return names;
}

}  // namespace selka::gui_test

namespace selka::gui_test {

// True only when WM_NORMAL_HINTS carries both a minimum and a maximum size and they are equal in
// each dimension. False when the window is unrealized or has no such hints.
bool fixed_size_hints(void* gtk_window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  if (!gdk_window) return false;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), &hints, &supplied)) return false;
  return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
         hints.min_height == hints.max_height;
}

}  // namespace selka::gui_test
