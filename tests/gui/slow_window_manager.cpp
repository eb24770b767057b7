/*
 * Runs a small reparenting X window manager on its own connection and thread, which frames each
 * new window at once and places it only after a delay. The constructor claims the "WM_S0"
 * selection through a hidden check window, takes substructure redirection on the root, publishes
 * the supported atoms and the work area, and only then starts `run()`. `run()` drains pending
 * events: it frames new windows unmapped at 0,0, forwards or applies configure requests, and
 * handles hides and destroys. It then places each client whose delay has passed. The destructor
 * stops and joins the thread before it uses the display itself.
 */
#include "slow_window_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <map>
#include <vector>

#include "x11_errors.hpp"

namespace selka::gui_test {

namespace {

// Frame widths: a 800x600 client gets a 802x625 frame and sits at (1,20) inside it.
constexpr int kLeft = 1, kRight = 1, kTop = 20, kBottom = 5;

Display* as_display(void* d) { return static_cast<Display*>(d); }

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Xlib passes format-32 property data as an array of `long`, so values are held as `long` even on
// 64-bit hosts.
void set_cardinals(Display* d, Window w, const char* name, const std::vector<long>& values) {
  XChangeProperty(d, w, atom(d, name), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

// The order left, right, top, bottom is the order `_NET_FRAME_EXTENTS` defines.
void announce_frame(Display* d, Window client) { set_cardinals(d, client, "_NET_FRAME_EXTENTS", {kLeft, kRight, kTop, kBottom}); }

// ICCCM's notice to a client of where it is on the screen.
void tell_client(Display* d, Window client, int x, int y, unsigned width, unsigned height) {
  // A synthetic ConfigureNotify whose x,y are the client's position on the root, frame offsets
  // included.
  XEvent notice{};
  notice.xconfigure.type = ConfigureNotify;
  notice.xconfigure.event = client;
  notice.xconfigure.window = client;
  notice.xconfigure.x = x;
  notice.xconfigure.y = y;
  notice.xconfigure.width = static_cast<int>(width);
  notice.xconfigure.height = static_cast<int>(height);
  XSendEvent(d, client, False, StructureNotifyMask, &notice);
}

void set_wm_state(Display* d, Window client, long state) {
  // The second element is the icon window, none here; the property's type is the `WM_STATE` atom
  // itself.
  const long value[2] = {state, 0};
  const Atom wm_state = atom(d, "WM_STATE");
  XChangeProperty(d, client, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value), 2);
}

struct Client {
  Window frame = 0;
  // The position the client asked for, from its attributes or later configure requests; it is
  // applied only at placement.
  int x = 0, y = 0;  // where its frame goes
  unsigned width = 0, height = 0;
  bool placed = false;
  std::chrono::steady_clock::time_point place_at;
};

}  // namespace

SlowPlacingWindowManager::SlowPlacingWindowManager(std::chrono::milliseconds delay, int top_strip)
    : delay_(delay), top_strip_(top_strip) {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  // Without a display, `ready_` stays false and no thread starts; the destructor then has nothing
  // to join or close.
  if (!d) return;
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const Atom selection = atom(d, "WM_S0");
  // Another window manager holds the selection: back off with `ready_` false.
  if (XGetSelectionOwner(d, selection) != None) return;
  const Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
  check_window_ = check;
  XSetSelectionOwner(d, selection, check, CurrentTime);
  // Lost a race for the selection to another client.
  if (XGetSelectionOwner(d, selection) != check) return;
  XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
  for (Window w : {root, check})
    XChangeProperty(d, w, atom(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
  const Atom supported[] = {atom(d, "_NET_FRAME_EXTENTS"), atom(d, "_NET_REQUEST_FRAME_EXTENTS"),
                            atom(d, "_NET_WORKAREA"), atom(d, "_NET_CLIENT_LIST")};
  XChangeProperty(d, root, atom(d, "_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported), 4);
  // x, y, width, height: a 1366x768 screen with `top_strip` 32 gives {0, 32, 1366, 736}.
  set_cardinals(d, root, "_NET_WORKAREA",
                {0, top_strip_, DisplayWidth(d, screen), DisplayHeight(d, screen) - top_strip_});
  // Sync so every property exists on the server before `ready()` reports true.
  XSync(d, False);
  ready_ = true;
  // Started last: from here on only the thread uses `display_` until the destructor joins it.
  thread_ = std::thread([this] { run(); });
}

SlowPlacingWindowManager::~SlowPlacingWindowManager() {
  // The thread checks `stop_` at least every 10 ms of polling, so the join waits about that long.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (!display_) return;
  Display* d = as_display(display_);
  const Window root = DefaultRootWindow(d);
  for (const char* name : {"_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK", "_NET_WORKAREA", "_NET_CLIENT_LIST"})
    XDeleteProperty(d, root, atom(d, name));
  if (check_window_) XDestroyWindow(d, check_window_);
  XCloseDisplay(d);
}

void SlowPlacingWindowManager::run() {
  Display* d = as_display(display_);
  // A client's window may be gone before its requests are answered.
  ExpectedXErrors gone(d);
  const Window root = DefaultRootWindow(d);
  const Atom request_extents = atom(d, "_NET_REQUEST_FRAME_EXTENTS");
  std::map<Window, Client> clients;
  // Lists only placed clients, in window-id order of the map.
  auto publish_clients = [&] {
    std::vector<long> listed;
    for (const auto& [w, c] : clients)
      if (c.placed) listed.push_back(static_cast<long>(w));
    XChangeProperty(d, root, atom(d, "_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(listed.data()), static_cast<int>(listed.size()));
  };

  while (!stop_) {
    // All queued events are handled before the placement pass below.
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MapRequest) {
        const Window w = event.xmaprequest.window;
        if (auto known = clients.find(w); known != clients.end()) {
          // Shown again after a hide: back where it was.
          XMapWindow(d, w);
          // An unplaced frame stays hidden; the placement pass maps it when due.
          if (known->second.placed) XMapWindow(d, known->second.frame);
          set_wm_state(d, w, NormalState);
          continue;
        }
        XWindowAttributes asked{};
        // The window may already be gone; it is then not managed.
        if (!XGetWindowAttributes(d, w, &asked)) continue;
        // Framed in the corner, the window inside mapped and its frame
        // announced; placed and shown later.
        const Window frame = XCreateSimpleWindow(d, root, 0, 0, asked.width + kLeft + kRight,
                                                 asked.height + kTop + kBottom, 0, 0, 0x404040);
        // Redirecting the frame's substructure sends the client's own map and configure requests
        // back to this loop.
        XSelectInput(d, frame, SubstructureRedirectMask | SubstructureNotifyMask);
        // If this connection closes, the server reparents the client back to the root instead of
        // destroying it with the frame.
        XAddToSaveSet(d, w);
        XReparentWindow(d, w, frame, kLeft, kTop);
        announce_frame(d, w);
        XMapWindow(d, w);
        tell_client(d, w, kLeft, kTop, asked.width, asked.height);
        clients[w] = Client{frame, asked.x, asked.y, static_cast<unsigned>(asked.width),
                            static_cast<unsigned>(asked.height), false, std::chrono::steady_clock::now() + delay_};
      } else if (event.type == ConfigureRequest) {
        const XConfigureRequestEvent& r = event.xconfigurerequest;
        auto it = clients.find(r.window);
        if (it == clients.end()) {
          // An unmanaged window gets its request granted unchanged.
          XWindowChanges changes{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
          XConfigureWindow(d, r.window, static_cast<unsigned>(r.value_mask), &changes);
          continue;
        }
        Client& c = it->second;
        if (r.value_mask & CWWidth) c.width = static_cast<unsigned>(r.width);
        if (r.value_mask & CWHeight) c.height = static_cast<unsigned>(r.height);
        if (r.value_mask & CWX) c.x = r.x;
        if (r.value_mask & CWY) c.y = r.y;
        XResizeWindow(d, r.window, c.width, c.height);
        // Until placed, the frame stays at 0,0. For example, an unplaced client asking for x=300
        // is told x=1, and is told x=301 once it is placed.
        const int fx = c.placed ? c.x : 0, fy = c.placed ? c.y : 0;
        XMoveResizeWindow(d, c.frame, fx, fy, c.width + kLeft + kRight, c.height + kTop + kBottom);
        tell_client(d, r.window, fx + kLeft, fy + kTop, c.width, c.height);
      } else if (event.type == ClientMessage && event.xclient.message_type == request_extents) {
        // Answered for any window, managed or not.
        announce_frame(d, event.xclient.window);
      } else if (event.type == UnmapNotify) {
        auto it = clients.find(event.xunmap.window);
        if (it == clients.end()) continue;
        // Hiding the client hides its frame and marks it withdrawn; a later MapRequest reuses the
        // stored entry.
        XUnmapWindow(d, it->second.frame);
        set_wm_state(d, it->first, WithdrawnState);
      } else if (event.type == DestroyNotify) {
        auto it = clients.find(event.xdestroywindow.window);
        if (it == clients.end()) continue;
        XDestroyWindow(d, it->second.frame);
        clients.erase(it);
        publish_clients();
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& [w, c] : clients) {
      // Skip clients already placed or not yet due.
      if (c.placed || now < c.place_at) continue;
      XMoveWindow(d, c.frame, c.x, c.y);
      XMapWindow(d, c.frame);
      set_wm_state(d, w, NormalState);
      tell_client(d, w, c.x + kLeft, c.y + kTop, c.width, c.height);
      c.placed = true;
      // Republished per placement so the list grows as windows appear; `placed_` is read from the
      // test's thread.
      publish_clients();
      ++placed_;
    }
    // Flush the requests queued this round, since no event read flushed them; the poll then wakes
    // on X input or after 10 ms.
    XFlush(d);
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
}

}  // namespace selka::gui_test
