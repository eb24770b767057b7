// Key presses as the X server's user makes them (XTest), kept apart from
// code that includes the shell's headers: Xlib's macros clash with them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <string>
#include <vector>

namespace selka::gui_test {

// Presses the keys in order and releases them in reverse. Main thread.
bool press_chord(const std::vector<std::string>& keysym_names) {
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  std::vector<KeyCode> keys;
  for (const auto& name : keysym_names) {
    KeySym sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol) return false;
    keys.push_back(XKeysymToKeycode(dpy, sym));
  }
  for (KeyCode k : keys) XTestFakeKeyEvent(dpy, k, True, CurrentTime);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
  XFlush(dpy);
  return true;
}

}  // namespace selka::gui_test
