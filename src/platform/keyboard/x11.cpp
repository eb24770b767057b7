// The desktop's keyboard: XTest on an X11 display. Xlib's macros (None,
// Status, Bool) clash with the program's names, so Xlib stays in this file.
#include "platform/keyboard/keyboard.hpp"

#include <cstdlib>
#include <cstring>

#if SELKA_HAVE_XTEST
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBstr.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

namespace selka::platform::keyboard {

namespace {

// Under Wayland no client may type into another one: the X server a
// Wayland session offers reaches only the other X clients.
bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display && *display) return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::strcmp(type, "wayland") == 0;
}

class NoKeyboard final : public KeyboardSystem {
 public:
  bool is_trusted() override { return false; }
  bool shortcut_modifiers_held() override { return false; }
  std::unique_ptr<KeySource> open_source() override { return nullptr; }
};

#if SELKA_HAVE_XTEST

Display* open_xtest_display() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    return nullptr;
  }
  return d;
}

// The key in the C position of the keyboard (XKB's name "AB03": third key
// of the bottom letter row), found by position, not through the layout.
KeyCode c_position_keycode(Display* d) {
  KeyCode found = 0;
  if (XkbDescPtr desc = XkbGetMap(d, 0, XkbUseCoreKbd)) {
    if (XkbGetNames(d, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys) {
      for (int kc = desc->min_key_code; kc <= desc->max_key_code && !found; ++kc)
        if (std::strncmp(desc->names->keys[kc].name, "AB03", XkbKeyNameLength) == 0) found = static_cast<KeyCode>(kc);
    }
    XkbFreeKeyboard(desc, 0, True);
  }
  // The evdev key code of that position, which every current X server uses.
  return found ? found : 54;
}

class XTestSource final : public KeySource {
 public:
  explicit XTestSource(Display* d) : d_(d), control_(XKeysymToKeycode(d, XK_Control_L)), c_(c_position_keycode(d)) {}
  ~XTestSource() override {
    XSync(d_, False);
    XCloseDisplay(d_);
  }
  bool post(Key key, bool down) override {
    const KeyCode code = key == Key::Control ? control_ : c_;
    if (code == 0) return false;
    if (!XTestFakeKeyEvent(d_, code, down ? True : False, CurrentTime)) return false;
    XFlush(d_);
    return true;
  }

 private:
  Display* d_;
  KeyCode control_;
  KeyCode c_;
};

class XTestKeyboard final : public KeyboardSystem {
 public:
  bool is_trusted() override {
    if (wayland_session()) return false;
    Display* d = open_xtest_display();
    if (!d) return false;
    XCloseDisplay(d);
    return true;
  }

  bool shortcut_modifiers_held() override {
    if (wayland_session()) return false;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    bool held = false;
    for (int kc = 8; kc < 256 && !held; ++kc) {
      if (!(keys[kc / 8] & (1 << (kc % 8)))) continue;
      switch (XkbKeycodeToKeysym(d, static_cast<KeyCode>(kc), 0, 0)) {
        case XK_Shift_L: case XK_Shift_R:
        case XK_Control_L: case XK_Control_R:
        case XK_Alt_L: case XK_Alt_R:
        case XK_Meta_L: case XK_Meta_R:
        case XK_Super_L: case XK_Super_R:
        case XK_Hyper_L: case XK_Hyper_R:
        case XK_ISO_Level3_Shift: case XK_Mode_switch:
          held = true;
          break;
        default:
          break;
      }
    }
    XCloseDisplay(d);
    return held;
  }

  std::unique_ptr<KeySource> open_source() override {
    if (wayland_session()) return nullptr;
    Display* d = open_xtest_display();
    if (!d) return nullptr;
    return std::make_unique<XTestSource>(d);
  }
};

#endif

}  // namespace

std::shared_ptr<KeyboardSystem> make_desktop_keyboard() {
#if SELKA_HAVE_XTEST
  return std::make_shared<XTestKeyboard>();
#else
  return std::make_shared<NoKeyboard>();
#endif
}

}  // namespace selka::platform::keyboard
