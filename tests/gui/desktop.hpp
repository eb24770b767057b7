// The parts of a desktop that a bare virtual X server lacks, each made for
// one test and gone with it: a window manager and a compositing manager
// (programs stopped by their process id), a panel that takes a strip of the
// screen, and an XEmbed system tray. Their X11 side is kept apart from the
// shell's headers, whose names Xlib's macros would rewrite.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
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

// The minimum size a realized window gives the window manager
// (WM_NORMAL_HINTS), or nothing when it gives none. Main thread.
std::optional<std::pair<int, int>> min_size_hint(void* gtk_window);

}  // namespace selka::gui_test
