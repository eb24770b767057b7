/*
 * Sets up an X11 desktop for the GUI tests. It starts a window manager or compositor and waits
 * until it owns its selection and, for a manager, frames new windows; maps a dock panel that
 * reserves a strut; runs a small XEmbed system tray; keeps making and destroying windows; plays
 * another program's window that records clicks; and collects startup-notification messages. Each
 * of these objects opens its own X connection. The tray, the other window and the startup listener
 * read their connection on a thread that polls every 20 ms until the destructor sets stop_ and
 * joins that thread, and only then closes the display. The free functions use a short-lived
 * connection from with_display to click, read the server time, inspect managed windows and send
 * requests to the window manager.
 */
#include "desktop.hpp"

#include "gui_support.hpp"

#include "support/private_services.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <utility>

namespace selka::gui_test {

namespace {

using namespace std::chrono_literals;

// Turns the void* that the classes keep as their display back into Xlib's type.
Display* as_display(void* d) { return static_cast<Display*>(d); }

Window selection_owner(Display* d, const std::string& selection) {
  // XInternAtom with False creates the atom when it is missing, so a selection nobody has used
  // still gives an atom, whose owner is None.
  return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False));
}

// Runs f with an X connection of its own, closed after it.
template <class F>
bool with_display(F f) {
  // XOpenDisplay(nullptr) connects to the server named by DISPLAY. When it fails, f is never run
  // and the result is false.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const bool out = f(d);
  XCloseDisplay(d);
  return out;
}

// A window manager holds its selection before it has taken over the screen,
// and a window mapped in between may never be framed. Nor is the first
// window it frames proof that its start is over: on a loaded machine openbox
// left a panel mapped just after that unmapped for good, now and then. So
// it is ready once it has framed two windows in a row, the second mapped
// after the first was framed. Each probe gets a second, and is itself the
// wait between two questions.
bool frames_new_windows(Display* d) {
  const Window root = DefaultRootWindow(d);
  int in_a_row = 0;
  return testing::eventually(
      [&] {
        // A fresh probe window is made on every try. A manager that frames it reparents it into a
        // frame, so its parent stops being the root.
        const Window probe = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(d, probe);
        XSync(d, False);
        const bool framed = testing::eventually(
            [&] {
              Window root_back = 0, parent = 0;
              Window* children = nullptr;
              unsigned int count = 0;
              // XQueryTree fails when the probe is already gone, which counts as not framed yet.
              if (!XQueryTree(d, probe, &root_back, &parent, &children, &count)) return false;
              if (children) XFree(children);
              return parent != root;
            },
            1s);
        XDestroyWindow(d, probe);
        XSync(d, False);
        // A probe that is not framed sets the count back to zero, so the two framed probes must
        // come one after the other. For example, framed, unframed, framed, framed succeeds on the
        // fourth probe.
        in_a_row = framed ? in_a_row + 1 : 0;
        return in_a_row == 2;
      },
      kPatience, 0ms);
}

}  // namespace

DesktopProgram::DesktopProgram(std::string program, std::vector<std::string> args, std::string selection,
                               bool frames_windows)
    : selection_(std::move(selection)) {
  // When the program is missing, the constructor returns before spawning anything, and the
  // destructor's pid check then does nothing.
  if ((skip_ = testing::missing_program(program))) return;
  args.insert(args.begin(), program);
  pid_ = testing::spawn_child(args);
  if (pid_ <= 0) return;
  // The selection must have an owner first. Only then, and only for window managers, are probe
  // windows mapped, both steps on one connection.
  ready_ = with_display([&](Display* d) {
    return testing::eventually([&] { return selection_owner(d, selection_) != None; }, kPatience) &&
           (!frames_windows || frames_new_windows(d));
  });
}

DesktopProgram::~DesktopProgram() {
  if (pid_ <= 0) return;
  // Waiting for the selection to become free keeps the next test's DesktopProgram from seeing this
  // program as the owner and calling itself ready too early.
  testing::stop_process(pid_);
  // The server frees the selection once it has closed the program's connection.
  with_display([&](Display* d) {
    return testing::eventually([&] { return selection_owner(d, selection_) == None; }, kPatience);
  });
}

std::unique_ptr<DesktopProgram> start_window_manager() {
  // WM_S0 is the selection a window manager for screen 0 holds under ICCCM, and true asks for the
  // framing check as well.
  return std::make_unique<DesktopProgram>("/usr/bin/openbox", std::vector<std::string>{}, "WM_S0", true);
}

// --sm-disable: there is no session manager to connect to.
std::unique_ptr<DesktopProgram> start_gnome_window_manager() {
  return std::make_unique<DesktopProgram>("/usr/bin/mutter", std::vector<std::string>{"--x11", "--sm-disable"},
                                          "WM_S0", true);
}

std::unique_ptr<DesktopProgram> start_compositor() {
  // _NET_WM_CM_S0 is the compositing-manager selection for screen 0. A compositor frames nothing,
  // so only the selection is awaited.
  return std::make_unique<DesktopProgram>("/usr/bin/xcompmgr", std::vector<std::string>{}, "_NET_WM_CM_S0", false);
}

// ---- the panel --------------------------------------------------------------------

namespace {

// The first desktop's work area as the window manager publishes it.
std::optional<ScreenRect> work_area(Display* d) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Only the first four items are asked for: the first desktop's x, y, width and height.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) != Success ||
      !data)
    return std::nullopt;
  std::optional<ScreenRect> area;
  // A shorter reply leaves the result empty, so the caller keeps waiting.
  if (count == 4) {
    // Xlib hands back format-32 data as an array of C long, even where long is 64 bits wide.
    const auto* values = reinterpret_cast<const long*>(data);
    area = ScreenRect{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
                      static_cast<int>(values[3])};
  }
  XFree(data);
  return area;
}

}  // namespace

TopPanel::TopPanel(int height) {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  if (!d) return;
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int width = DisplayWidth(d, screen);
  const int screen_height = DisplayHeight(d, screen);
  const Window w = XCreateSimpleWindow(d, root, 0, 0, width, height, 0, 0, 0x303030);
  window_ = w;
  // The window is typed as a dock, so the window manager treats its strut as reserved space and
  // does not frame it as a normal window.
  const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dock), 1);
  // left, right, top, bottom, then the top strut's first and last column.
  const long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 12);
  // The older _NET_WM_STRUT reads only the first four values, for managers that look at that
  // property alone.
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 4);
  const long every_desktop = 0xFFFFFFFF;
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&every_desktop), 1);
  XMapWindow(d, w);
  XSync(d, False);
  // The panel is ready once the published work area starts below it and still ends inside the
  // screen. With a height of 30 on a 768-pixel screen, for example, that needs y ≥ 30 and y +
  // height ≤ 768.
  ready_ = testing::eventually(
      [&] {
        const auto area = work_area(d);
        return area && area->y >= height && area->y + area->height <= screen_height;
      },
      kPatience);
}

TopPanel::~TopPanel() {
  if (!display_) return;
  Display* d = as_display(display_);
  if (window_) {
    XDestroyWindow(d, window_);
    XSync(d, False);
    // The manager gives the strut back in its own time; a panel made next
    // would otherwise be "ready" on this one's work area, and the screen grow
    // back under the test that follows.
    const int screen_height = DisplayHeight(d, DefaultScreen(d));
    // The result is ignored: the display is closed whether or not the strut came back in time.
    testing::eventually(
        [&] {
          const auto area = work_area(d);
          return area && area->y == 0 && area->height == screen_height;
        },
        kPatience);
  }
  XCloseDisplay(d);
}

// ---- the system tray ------------------------------------------------------------

namespace {

constexpr long kRequestDock = 0;          // _NET_SYSTEM_TRAY_OPCODE
constexpr long kXEmbedEmbeddedNotify = 0;  // _XEMBED
constexpr int kSlot = 24;                  // an icon's width and height

}  // namespace

XEmbedTray::XEmbedTray() {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  if (!d) return;
  // An icon may be gone before the tray gets to it.
  expected_errors_ = std::make_unique<ExpectedXErrors>(d);
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x202020;
  // With override-redirect the window manager neither frames nor moves the strip. It stays at the
  // bottom-left, 320 pixels wide and one slot high, with room for 13 whole slots.
  const Window w = XCreateWindow(d, root, 0, DisplayHeight(d, screen) - kSlot, 320, kSlot, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  window_ = w;
  XMapWindow(d, w);
  const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
  XSetSelectionOwner(d, selection, w, CurrentTime);
  // XSetSelectionOwner reports no failure, so ownership is read back. When another tray holds the
  // selection, ready_ stays unset and no thread starts.
  if (XGetSelectionOwner(d, selection) != w) return;
  // Clients that started first hear of the new tray through this message.
  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = root;
  manager.xclient.message_type = XInternAtom(d, "MANAGER", False);
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  // Following the system tray convention, the MANAGER message carries a timestamp, the selection
  // atom and the owning window.
  manager.xclient.data.l[1] = static_cast<long>(selection);
  manager.xclient.data.l[2] = static_cast<long>(w);
  XSendEvent(d, root, False, StructureNotifyMask, &manager);
  XSync(d, False);
  ready_ = true;
  // The thread starts last, because run uses display_ and window_, and this connection must not be
  // used from two threads at once.
  thread_ = std::thread([this] { run(); });
}

XEmbedTray::~XEmbedTray() {
  // stop_ is set before the join, so the loop ends within one 20 ms poll.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (!display_) return;
  Display* d = as_display(display_);
  if (window_) XDestroyWindow(d, window_);
  // The expected-errors guard is tied to d, so it is released before the connection closes.
  expected_errors_.reset();
  XCloseDisplay(d);
}

// The flags of an icon's _XEMBED_INFO: bit 0 says it wants to be mapped.
long xembed_flags(Display* d, Window icon, Atom info) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The requested type is _XEMBED_INFO itself. It holds two items, version and flags, and a
  // missing or short property gives flags 0, which leaves the icon unmapped.
  if (XGetWindowProperty(d, icon, info, 0, 2, False, info, &type, &format, &count, &after, &data) != Success ||
      !data)
    return 0;
  const long flags = count == 2 ? reinterpret_cast<const long*>(data)[1] : 0;
  XFree(data);
  return flags;
}

void XEmbedTray::run() {
  Display* d = as_display(display_);
  const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(d, "_XEMBED", False);
  const Atom xembed_info = XInternAtom(d, "_XEMBED_INFO", False);
  constexpr long kMapped = 1;
  // The map is ordered by window ID, so the slot order after a removal follows IDs, not the order
  // in which icons docked.
  std::map<Window, bool> icons;  // docked icons: shown or not
  // As the XEmbed protocol has it, the tray maps an icon while its
  // _XEMBED_INFO asks for it, and unmaps it when it stops asking.
  auto follow_info = [&](Window icon) {
    if (xembed_flags(d, icon, xembed_info) & kMapped) XMapWindow(d, icon);
    else XUnmapWindow(d, icon);
  };
  while (!stop_) {
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      // These events reach this loop because StructureNotifyMask was selected on each icon when it
      // docked. Events for windows not in the map are ignored.
      if (event.type == MapNotify || event.type == UnmapNotify) {
        if (auto it = icons.find(event.xany.window); it != icons.end()) it->second = event.type == MapNotify;
      } else if (event.type == DestroyNotify) {
        // The icons after a gone one move up a slot.
        if (icons.erase(event.xdestroywindow.window)) {
          int x = 0;
          // std::exchange places each icon at the current x and then moves x on by one slot, so
          // three remaining icons land at 0, 24 and 48.
          for (const auto& [icon, shown] : icons) XMoveWindow(d, icon, std::exchange(x, x + kSlot), 0);
        }
      } else if (event.type == PropertyNotify && event.xproperty.atom == xembed_info) {
        if (icons.contains(event.xproperty.window)) follow_info(event.xproperty.window);
      } else if (event.type == ClientMessage && event.xclient.message_type == opcode &&
                 event.xclient.data.l[1] == kRequestDock) {
        const auto icon = static_cast<Window>(event.xclient.data.l[2]);
        // Events are selected before the reparent, so the icon's map, destroy and _XEMBED_INFO
        // changes all reach this loop.
        XSelectInput(d, icon, StructureNotifyMask | PropertyChangeMask);
        // The new icon takes the slot after those already docked. Because a destroy closes the
        // gaps, icons.size() is always the next free slot, so the third icon goes to x 48.
        XReparentWindow(d, icon, window_, static_cast<int>(icons.size()) * kSlot, 0);
        // Each icon gets the tray's slot size, whatever size it came with.
        XResizeWindow(d, icon, kSlot, kSlot);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = kXEmbedEmbeddedNotify;
        // Following XEmbed, l[3] names the embedder. l[2], the detail, and l[4], the version, stay
        // 0 from the zero initialisation.
        notify.xclient.data.l[3] = static_cast<long>(window_);
        XSendEvent(d, icon, False, NoEventMask, &notify);
        icons[icon] = false;  // shown once its map is seen
        follow_info(icon);
      }
      // The shown count is recomputed after every event, whatever its kind.
      shown_ = static_cast<int>(std::ranges::count_if(icons, [](const auto& icon) { return icon.second; }));
    }
    // Sends this round's queued moves, maps and messages before sleeping.
    XFlush(d);
    // Waits at most 20 ms for input; this also limits how long the loop takes to notice stop_.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

void XEmbedTray::click_first_icon() const {
  int height = 0;
  with_display([&](Display* d) {
    height = DisplayHeight(d, DefaultScreen(d));
    return true;
  });
  // This is the centre of the first slot, for example (12, 756) on a 768-pixel screen.
  click_at(kSlot / 2, height - kSlot / 2);
}

// ---- windows that come and go ------------------------------------------------------

WindowChurn::WindowChurn() {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  if (!d) return;
  ready_ = true;
  // Every round makes 16 windows and then destroys them, until stop_ is set.
  thread_ = std::thread([this, d] {
    const Window root = DefaultRootWindow(d);
    const Atom pid = XInternAtom(d, "_NET_WM_PID", False);
    const long own = static_cast<long>(::getpid());
    while (!stop_) {
      Window made[16];
      for (Window& w : made) {
        // The windows are tiny and never mapped, so they show up only to programs that look
        // through the window tree.
        w = XCreateSimpleWindow(d, root, 0, 0, 4, 4, 0, 0, 0);
        // Owned by this process, so a search for its windows looks inside.
        XChangeProperty(d, w, pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&own),
                        1);
      }
      // XSync makes the server create the windows and set their properties before they are
      // destroyed, so other clients can briefly find them.
      XSync(d, False);
      for (Window w : made) XDestroyWindow(d, w);
      XSync(d, False);
      // The counter goes up only after a whole batch is destroyed, so it is always a multiple of
      // 16.
      gone_ += 16;
    }
  });
}

WindowChurn::~WindowChurn() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_) XCloseDisplay(as_display(display_));
}

void click_at(int x, int y) {
  with_display([&](Display* d) {
    // XTest moves the pointer to root coordinates and then presses and releases button 1. XSync
    // sends these before the connection closes.
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    return true;
  });
}

// ---- another program the user works in ---------------------------------------------

AnotherProgramsWindow::AnotherProgramsWindow() {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  if (!d) return;
  const Window root = DefaultRootWindow(d);
  const Window w = XCreateSimpleWindow(d, root, 0, 0, 320, 200, 0, 0, 0x5070a0);
  window_ = w;
  XStoreName(d, w, "Another program");
  XWMHints hints{};
  // The input hint asks the window manager to give this window focus when it is activated.
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  // ButtonPressMask is what lets run see clicks on this window.
  XSelectInput(d, w, ButtonPressMask);
  XMapWindow(d, w);
  XSync(d, False);
  // The window counts as ready once it is framed, that is, once its parent is no longer the root.
  // The thread starts either way.
  ready_ = testing::eventually(
      [&] {
        Window root_back = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, w, &root_back, &parent, &children, &count)) return false;
        if (children) XFree(children);
        return parent != root;
      },
      kPatience);
  thread_ = std::thread([this] { run(); });
}

AnotherProgramsWindow::~AnotherProgramsWindow() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (!display_) return;
  Display* d = as_display(display_);
  if (window_) XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

void AnotherProgramsWindow::run() {
  Display* d = as_display(display_);
  const Atom user_time = XInternAtom(d, "_NET_WM_USER_TIME", False);
  while (!stop_) {
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type != ButtonPress) continue;
      // The click's server time is stored as _NET_WM_USER_TIME, as a program does on user input,
      // so the window manager counts this window as recently used when it weighs later focus
      // requests.
      const long time = static_cast<long>(event.xbutton.time);
      XChangeProperty(d, window_, user_time, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      clicked_at_ = event.xbutton.time;
    }
    XFlush(d);
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

namespace {

// The window's top-level ancestor: its frame, when a window manager framed it.
Window top_level_of(Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  while (true) {
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Gives None when any window on the way up no longer exists.
    if (!XQueryTree(d, w, &root_back, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
}

}  // namespace

// Clicked where the user sees it: a window minimized just before may still
// cover it until the window manager has put that one away.
bool AnotherProgramsWindow::click() {
  int x = 0, y = 0;
  const auto w = static_cast<Window>(window_);
  // The first translation turns the window's centre into root coordinates. The second, from root
  // to root, returns in child the top-level window that lies at that point. The click waits until
  // that window is this window's own top-level, meaning its frame.
  const bool seen = testing::eventually([&] {
    return with_display([&](Display* d) {
      const Window root = DefaultRootWindow(d);
      XWindowAttributes attributes{};
      Window child = 0;
      int ignored_x = 0, ignored_y = 0;
      return XGetWindowAttributes(d, w, &attributes) &&
             XTranslateCoordinates(d, w, root, attributes.width / 2, attributes.height / 2, &x, &y, &child) &&
             XTranslateCoordinates(d, root, root, x, y, &ignored_x, &ignored_y, &child) &&
             child == top_level_of(d, w);
    });
  });
  if (!seen) return false;
  // A click counts only if it changes clicked_at_, so a press from earlier does not count.
  const unsigned long before = clicked_at_;
  click_at(x, y);
  // Success needs both the press to arrive and _NET_ACTIVE_WINDOW to name this client window.
  return testing::eventually([&] {
    if (clicked_at_ == before) return false;
    return with_display([&](Display* d) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      bool active = false;
      if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                             XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
          data && count == 1)
        active = *reinterpret_cast<const long*>(data) == static_cast<long>(window_);
      if (data) XFree(data);
      return active;
    });
  });
}

// X has no request that returns the current server time. Changing a property makes the server send
// a PropertyNotify carrying its timestamp, so a one-byte property is written on a 1×1 window that
// is never mapped.
unsigned long x_server_time() {
  unsigned long time = 0;
  with_display([&](Display* d) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    const Atom stamp = XInternAtom(d, "SELKA_TEST_TIME", False);
    const unsigned char byte = 0;
    XChangeProperty(d, w, stamp, XA_STRING, 8, PropModeReplace, &byte, 1);
    XEvent event{};
    // XWindowEvent blocks until a property event arrives on w, and the loop skips any event for
    // another atom.
    do XWindowEvent(d, w, PropertyChangeMask, &event);
    while (event.xproperty.atom != stamp);
    time = event.xproperty.time;
    XDestroyWindow(d, w);
    return true;
  });
  return time;
}

// ---- startup notification ----------------------------------------------------------

StartupMessages::StartupMessages() {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  if (!d) return;
  // Broadcast messages go to the root window, with this event mask.
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  // XSync makes the root event mask take effect before ready_ reports it.
  XSync(d, False);
  ready_ = true;
  thread_ = std::thread([this] { run(); });
}

StartupMessages::~StartupMessages() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_) XCloseDisplay(as_display(display_));
}

// A message comes in chunks of 20 bytes, the first of the type
// _NET_STARTUP_INFO_BEGIN, each chunk naming the sender's window; a NUL
// byte ends it.
void StartupMessages::run() {
  Display* d = as_display(display_);
  const Atom begin = XInternAtom(d, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(d, "_NET_STARTUP_INFO", False);
  std::map<Window, std::string> partial;
  while (!stop_) {
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      const XClientMessageEvent& chunk = event.xclient;
      // Only 8-bit messages carry startup-notification text; every other event is ignored.
      if (event.type != ClientMessage || chunk.format != 8) continue;
      if (chunk.message_type != begin && chunk.message_type != more) continue;
      // Text is collected per sending window, so messages from different senders that interleave
      // do not mix.
      std::string& text = partial[chunk.window];
      // A begin chunk drops any unfinished text from that sender.
      if (chunk.message_type == begin) text.clear();
      const char* bytes = chunk.data.b;
      // A chunk with no NUL means the message goes on. A 45-byte message, for example, arrives as
      // 20 and 20 bytes, then 5 bytes and a NUL.
      const char* end = std::find(bytes, bytes + sizeof chunk.data.b, '\0');
      text.append(bytes, end);
      if (end == bytes + sizeof chunk.data.b) continue;
      // Only the finished list is shared; partial belongs to this thread alone.
      std::lock_guard lock(m_);
      messages_.push_back(std::move(text));
      partial.erase(chunk.window);
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

namespace {

// The ID of a "remove:" message: its values may be quoted, and a backslash
// takes the next byte as it is.
std::optional<std::string> removed_id(std::string_view message) {
  // For example, after the prefix, ` ID="a b\"c"` is read as follows: the quote turns quoting on,
  // so the space is kept, the backslash takes the next quote as text, and the closing quote ends
  // quoting, giving `a b"c`.
  constexpr std::string_view kRemove = "remove:";
  if (!message.starts_with(kRemove)) return std::nullopt;
  message.remove_prefix(kRemove.size());
  while (!message.empty()) {
    while (message.starts_with(' ')) message.remove_prefix(1);
    const auto equals = message.find('=');
    // A token without '=' makes the whole message unreadable.
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = message.substr(0, equals);
    message.remove_prefix(equals + 1);
    std::string value;
    bool quoted = false;
    while (!message.empty() && (quoted || message.front() != ' ')) {
      const char c = message.front();
      message.remove_prefix(1);
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && !message.empty()) {
        value += message.front();
        message.remove_prefix(1);
      } else {
        value += c;
      }
    }
    // The first ID key decides the result, and other keys are skipped.
    if (key == "ID") return value;
  }
  return std::nullopt;
}

}  // namespace

bool StartupMessages::ended(const std::string& id) {
  // Messages are never removed from the list, so a remove message that came earlier also counts.
  return testing::eventually([&] {
    std::lock_guard lock(m_);
    return std::ranges::any_of(messages_, [&](const std::string& message) { return removed_id(message) == id; });
  });
}

// ---- other programs' windows ------------------------------------------------------

namespace {

// The 32-bit items of a window's property of that type; empty when it has
// none.
std::vector<long> property_items(Display* d, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 32) {
    const auto* items = reinterpret_cast<const long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string window_title(Display* d, Window w) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Only _NET_WM_NAME in UTF8_STRING is read. A window that has only WM_NAME gives an empty title.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &after, &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<unsigned long> user_time(unsigned long window) {
  std::optional<unsigned long> out;
  with_display([&](Display* d) {
    ExpectedXErrors gone(d);
    auto w = static_cast<Window>(window);
    // Under EWMH a client may keep its user time on a separate window. That window is followed
    // when exactly one is named.
    if (const auto kept = property_items(d, w, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW); kept.size() == 1)
      w = static_cast<Window>(kept[0]);
    if (const auto time = property_items(d, w, "_NET_WM_USER_TIME", XA_CARDINAL); time.size() == 1)
      out = static_cast<unsigned long>(time[0]);
    return true;
  });
  return out;
}

std::optional<ScreenRect> published_work_area() {
  std::optional<ScreenRect> out;
  with_display([&](Display* d) {
    out = work_area(d);
    return true;
  });
  return out;
}

std::optional<ManagedWindow> managed_window(int pid, const std::string& title) {
  std::optional<ManagedWindow> out;
  with_display([&](Display* d) {
    // A window may go while it is looked at.
    ExpectedXErrors gone(d);
    const Window root = DefaultRootWindow(d);
    // The search goes through the manager's client list and picks the first window whose
    // _NET_WM_PID and title both match.
    for (long client : property_items(d, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
      const auto w = static_cast<Window>(client);
      const auto owner = property_items(d, w, "_NET_WM_PID", XA_CARDINAL);
      if (owner.size() != 1 || owner[0] != pid || window_title(d, w) != title) continue;
      const auto extents = property_items(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
      // Extents that are missing or all zero mean the window is not framed yet. That ends the
      // whole search with no result, even if a later client would also match.
      if (extents.size() != 4 || std::ranges::all_of(extents, [](long side) { return side == 0; })) return false;
      XWindowAttributes attributes{};
      int x = 0, y = 0;
      Window child = 0;
      // Translating (0, 0) gives the client area's position on the root.
      if (!XGetWindowAttributes(d, w, &attributes) || !XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child))
        return false;
      ManagedWindow m;
      m.id = w;
      m.width = attributes.width;
      m.height = attributes.height;
      const int left = static_cast<int>(extents[0]), right = static_cast<int>(extents[1]);
      const int top = static_cast<int>(extents[2]), bottom = static_cast<int>(extents[3]);
      // For example, a 640×480 client at (100, 80) with extents of 1, 1, 24 and 1 gives a frame at
      // (99, 56) of 642×505.
      m.frame = ScreenRect{x - left, y - top, m.width + left + right, m.height + top + bottom};
      XSizeHints hints{};
      long supplied = 0;
      // A minimum size is reported only when the hints mark PMinSize as set.
      if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize))
        m.min_size = std::pair{hints.min_width, hints.min_height};
      for (long atom : property_items(d, w, "_NET_WM_STATE", XA_ATOM)) {
        char* name = XGetAtomName(d, static_cast<Atom>(atom));
        if (name) m.states.emplace_back(name);
        if (name) XFree(name);
      }
      m.viewable = attributes.map_state == IsViewable;
      const auto active = property_items(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
      // The active-window check compares against the client window, not its frame.
      m.active = active.size() == 1 && static_cast<Window>(active[0]) == w;
      out = std::move(m);
      return true;
    }
    return false;
  });
  return out;
}

void ask_window_manager_to_close(unsigned long window) {
  with_display([&](Display* d) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = static_cast<Window>(window);
    close.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = CurrentTime;
    close.xclient.data.l[1] = 2;  // from a pager or taskbar: the user's own request
    // Under EWMH, a _NET_CLOSE_WINDOW sent to the root with the substructure masks goes to the
    // window manager, which then decides how to close the window.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &close);
    XSync(d, False);
    return true;
  });
}

void ask_window_manager_to_minimize(unsigned long window) {
  with_display([&](Display* d) {
    // XIconifyWindow sends WM_CHANGE_STATE to the root, asking the manager for IconicState.
    XIconifyWindow(d, static_cast<Window>(window), DefaultScreen(d));
    XSync(d, False);
    return true;
  });
}

// ---- hints ------------------------------------------------------------------------

std::optional<std::pair<int, int>> min_size_hint(void* gtk_window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  // A GTK window has no GdkWindow until it is realized.
  if (!gdk_window) return std::nullopt;
  XSizeHints hints{};
  long supplied = 0;
  // This reads the normal hints GTK last set on the X window, so a hint still waiting to be sent
  // is not seen.
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), &hints, &supplied))
    return std::nullopt;
  if (!(hints.flags & PMinSize)) return std::nullopt;
  return std::pair{hints.min_width, hints.min_height};
}

}  // namespace selka::gui_test
