/*
 * Asks for and reads the window manager's frame extents on X11 through Xlib. request_frame_extents
 * sends a request to the root window, the answer later arrives as a property change that
 * is_frame_extents_change recognises, and announced_frame_extents then reads its four sides.
 * is_viewable asks the X server for the map state. Each X call sits inside GDK's error trap.
 */
#include "backends/gtk/x11_frame.hpp"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace selka::backends::gtk {

namespace {

constexpr const char* kFrameExtents = "_NET_FRAME_EXTENTS";
constexpr const char* kRequestFrameExtents = "_NET_REQUEST_FRAME_EXTENTS";

bool on_x11(GdkWindow* window) { return window && GDK_IS_X11_WINDOW(window); }

}  // namespace

void request_frame_extents(GdkWindow* window) {
  if (!on_x11(window)) return;
  GdkScreen* screen = gdk_window_get_screen(window);
  // gdk_x11_screen_supports_net_wm_hint checks the window manager's _NET_SUPPORTED list, so no
  // request goes to a window manager that would not answer it.
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string(kRequestFrameExtents))) return;
  GdkDisplay* display = gdk_window_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = gdk_x11_window_get_xid(window);
  request.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, kRequestFrameExtents);
  // The request carries no data: every data field stays zero from the value-initialised event.
  request.xclient.format = 32;
  gdk_x11_display_error_trap_push(display);
  // The event goes to the root window with the substructure masks, which is where the window
  // manager selects for such client messages.
  XSendEvent(x, gdk_x11_window_get_xid(gdk_screen_get_root_window(screen)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
}

std::optional<FrameExtents> announced_frame_extents(GdkWindow* window) {
  if (!on_x11(window)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(window);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  // Asks for up to 4 longs from offset 0, typed CARDINAL, and does not delete the property. They
  // come in left, right, top, bottom order, as FrameExtents keeps them.
  const int read = XGetWindowProperty(gdk_x11_display_get_xdisplay(display), gdk_x11_window_get_xid(window),
                                      gdk_x11_get_xatom_by_name_for_display(display, kFrameExtents), 0, 4, False,
                                      XA_CARDINAL, &type, &format, &count, &after, &data);
  // Popping the trap with its result turns an X error, such as a window that is already destroyed,
  // into no announcement instead of a report.
  const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
  std::optional<FrameExtents> out;
  if (!failed && read == Success && data && type == XA_CARDINAL && format == 32 && count == 4) {
    // Format 32 comes as longs, whatever their size.
    const auto* sides = reinterpret_cast<const long*>(data);
    out = FrameExtents{static_cast<int>(sides[0]), static_cast<int>(sides[1]), static_cast<int>(sides[2]),
                       static_cast<int>(sides[3])};
  }
  // Xlib may hand back data even when the checks above reject it, so it is freed whenever it is
  // set.
  if (data) XFree(data);
  return out;
}

bool is_frame_extents_change(const GdkEventProperty* event) {
  return event && event->atom == gdk_atom_intern_static_string(kFrameExtents);
}

bool is_viewable(GdkWindow* window) {
  if (!window) return false;
  if (!on_x11(window)) return gdk_window_is_viewable(window);
  GdkDisplay* display = gdk_window_get_display(window);
  XWindowAttributes attributes{};
  gdk_x11_display_error_trap_push(display);
  const int read = XGetWindowAttributes(gdk_x11_display_get_xdisplay(display), gdk_x11_window_get_xid(window),
                                        &attributes);
  const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
  // XGetWindowAttributes gives zero when it fails, and then the window counts as not viewable.
  return !failed && read != 0 && attributes.map_state == IsViewable;
}

}  // namespace selka::backends::gtk
