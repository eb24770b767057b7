// The parts of a desktop that a bare virtual X server lacks, each made for
// one test and gone with it: a window manager and a compositing manager
// (programs stopped by their process id), a panel that takes a strip of the
// screen, and an XEmbed system tray. Their X11 side is kept apart from the
// shell's headers, whose names Xlib's macros would rewrite.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "x11_errors.hpp"

namespace selka::gui_test {

// A desktop program on the test's display, ready once it holds its manager
// selection (and, for a window manager, frames new windows). Stopped by its
// process id; the selection is free again when the destructor returns, so the
// next test can start its own.
class DesktopProgram {
 public:
  DesktopProgram(std::string program, std::vector<std::string> args, std::string selection, bool frames_windows);
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  // Why the test cannot run (the program is not installed), or nothing.
  const std::optional<std::string>& skip_reason() const { return skip_; }
  bool ready() const { return ready_; }

 private:
  std::string selection_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<std::string> skip_;
};

// openbox, holding "WM_S0".
std::unique_ptr<DesktopProgram> start_window_manager();
// GNOME's window manager, mutter, on X11, holding "WM_S0": it keeps a
// window from taking the focus unless the request comes with proof of the
// user's action (a time) newer than their last action elsewhere. Needs a
// session bus (the test's own); its settings are GSettings' defaults.
std::unique_ptr<DesktopProgram> start_gnome_window_manager();
// xcompmgr, holding "_NET_WM_CM_S0": the screen is composited while it runs.
std::unique_ptr<DesktopProgram> start_compositor();

// A panel along the top of the screen: a dock window whose strut takes
// `height` pixels off the work area, as a desktop's panel does. Needs the
// window manager; ready() once the manager has shrunk _NET_WORKAREA.
class TopPanel {
 public:
  explicit TopPanel(int height);
  ~TopPanel();
  TopPanel(const TopPanel&) = delete;
  TopPanel& operator=(const TopPanel&) = delete;
  bool ready() const { return ready_; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  bool ready_ = false;
};

// A system tray by the XEmbed protocol, on an X connection and a thread of
// its own: it holds "_NET_SYSTEM_TRAY_S0", and docks every icon that asks
// (reparented into the tray, told it is embedded, mapped while its
// _XEMBED_INFO asks for it).
class XEmbedTray {
 public:
  XEmbedTray();
  ~XEmbedTray();
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  bool ready() const { return ready_; }
  // Docked icons whose windows are mapped now.
  int shown() const { return shown_.load(); }
  // Clicks the first icon's slot with the first button, as the user does
  // (XTest).
  void click_first_icon() const;

 private:
  void run();

  void* display_ = nullptr;
  std::unique_ptr<ExpectedXErrors> expected_errors_;
  unsigned long window_ = 0;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> shown_{0};
  std::thread thread_;
};

// Another client that makes top-level windows and destroys them again, on a
// thread and a connection of its own, until it is destroyed: windows that go
// while a test looks at them.
class WindowChurn {
 public:
  WindowChurn();
  ~WindowChurn();
  WindowChurn(const WindowChurn&) = delete;
  WindowChurn& operator=(const WindowChurn&) = delete;

  bool ready() const { return ready_; }
  // Windows made and destroyed so far.
  long gone() const { return gone_.load(); }

 private:
  void* display_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> gone_{0};
  std::thread thread_;
};

// A click of the first button at a point of the screen, as the user makes
// it (XTest).
void click_at(int x, int y);

// Another program's window that the user clicks: a top-level window on a
// connection and a thread of its own, which takes the focus on a click and,
// as every toolkit does, gives the window manager the time of the click
// (_NET_WM_USER_TIME).
class AnotherProgramsWindow {
 public:
  AnotherProgramsWindow();
  ~AnotherProgramsWindow();
  AnotherProgramsWindow(const AnotherProgramsWindow&) = delete;
  AnotherProgramsWindow& operator=(const AnotherProgramsWindow&) = delete;

  // Once the window manager has framed it.
  bool ready() const { return ready_; }
  // Clicks it, and waits until it has the focus (_NET_ACTIVE_WINDOW) and
  // has told the time of the click.
  bool click();

 private:
  void run();

  void* display_ = nullptr;
  unsigned long window_ = 0;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned long> clicked_at_{0};
  std::thread thread_;
};

// The time of the last click or key press in a window as its program tells
// the window manager (_NET_WM_USER_TIME, on the window or on the one its
// _NET_WM_USER_TIME_WINDOW names), or none before the first. Any thread.
std::optional<unsigned long> user_time(unsigned long window);

// The X server's time now, as a launcher takes it for a click (the time of
// a property change on a window of its own).
unsigned long x_server_time();

// The startup notification messages that programs broadcast on the screen
// (_NET_STARTUP_INFO), as a launcher hears them, on a connection and a
// thread of their own: "remove: ID=..." ends the start with that id.
class StartupMessages {
 public:
  StartupMessages();
  ~StartupMessages();
  StartupMessages(const StartupMessages&) = delete;
  StartupMessages& operator=(const StartupMessages&) = delete;

  bool ready() const { return ready_; }
  // Whether the start with the id has been ended, waiting for it.
  bool ended(const std::string& id);

 private:
  void run();

  void* display_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

// A rectangle of the screen, in X pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The first desktop's work area as the window manager publishes it
// (_NET_WORKAREA), or none before it does. Any thread.
std::optional<ScreenRect> published_work_area();

// A top-level window of another process as the window manager shows it, in
// X pixels.
struct ManagedWindow {
  unsigned long id = 0;
  ScreenRect frame;   // decorations and all, on the screen
  int width = 0;      // the window's own size, inside the frame
  int height = 0;
  std::optional<std::pair<int, int>> min_size;  // WM_NORMAL_HINTS
  std::vector<std::string> states;              // _NET_WM_STATE's names
  bool viewable = false;                        // on screen, its frame mapped
  bool active = false;                          // the root's _NET_ACTIVE_WINDOW
};

// The window of process `pid` titled `title` while the window manager
// manages it (_NET_CLIENT_LIST) and has framed it (a _NET_FRAME_EXTENTS that
// is not empty); none otherwise. A connection of its own: any thread.
std::optional<ManagedWindow> managed_window(int pid, const std::string& title);

// Asks the window manager to close a window, as its close button, Alt+F4
// and a taskbar's Close do (_NET_CLOSE_WINDOW). Any thread.
void ask_window_manager_to_close(unsigned long window);

// Asks the window manager to minimize a window, as its title bar's button
// does (ICCCM's WM_CHANGE_STATE to IconicState). Any thread.
void ask_window_manager_to_minimize(unsigned long window);

// The minimum size a realized window gives the window manager
// (WM_NORMAL_HINTS), or nothing when it gives none. Main thread.
std::optional<std::pair<int, int>> min_size_hint(void* gtk_window);

}  // namespace selka::gui_test
