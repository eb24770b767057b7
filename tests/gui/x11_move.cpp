// Moving another process's window as the user's window manager would, over a
// connection of its own. Kept apart: the X11 headers define macros that clash
// with the shell's names.
#include <memory>
#include <optional>
#include <utility>

#include "x11_errors.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace selka::gui_test {

namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

std::optional<unsigned long> window_pid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> pid;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 32 && count == 1)
    pid = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return pid;
}

}  // namespace

// Moves the largest viewable top-level window of the process (a client of
// the root window: no window manager frames it) to (x, y) and waits until the
// server has done it. False when the process shows no window.
bool move_process_window(int pid, int x, int y) {
  DisplayPtr display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display) return false;
  // A window may go while the tree is walked.
  ExpectedXErrors expected(display.get());
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count)) return false;
  std::optional<std::pair<Window, long>> largest;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (window_pid(display.get(), children[i]) != static_cast<unsigned long>(pid) ||
        !XGetWindowAttributes(display.get(), children[i], &attributes) || attributes.map_state != IsViewable)
      continue;
    const long area = static_cast<long>(attributes.width) * attributes.height;
    if (!largest || area > largest->second) largest = std::pair{children[i], area};
  }
  if (children) XFree(children);
  if (!largest) return false;
  XMoveWindow(display.get(), largest->first, x, y);
  XSync(display.get(), False);
  return true;
}

}  // namespace selka::gui_test
