// A window manager of the test's own, on a thread and an X connection of its
// own, that frames a new window at once and places it only a while later:
// until then the frame waits unmapped in the screen's corner with the window
// mapped inside it and its frame announced, the order in which a reparenting
// window manager (openbox on a loaded machine) takes a window in. It holds
// "WM_S0", publishes a work area below a strip along the top (a panel's,
// without the panel) and offers _NET_FRAME_EXTENTS and
// _NET_REQUEST_FRAME_EXTENTS; a window goes where it asked to go. Its
// windows get a frame of 1 pixel at the sides, 20 at the top, 5 at the foot.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace selka::gui_test {

class SlowPlacingWindowManager {
 public:
  SlowPlacingWindowManager(std::chrono::milliseconds delay, int top_strip);
  ~SlowPlacingWindowManager();
  SlowPlacingWindowManager(const SlowPlacingWindowManager&) = delete;
  SlowPlacingWindowManager& operator=(const SlowPlacingWindowManager&) = delete;

  // It manages the screen (no other window manager does).
  bool ready() const { return ready_; }
  // Windows it has placed so far.
  int placed() const { return placed_.load(); }

 private:
  void run();

  std::chrono::milliseconds delay_;
  int top_strip_;
  void* display_ = nullptr;
  unsigned long check_window_ = 0;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> placed_{0};
  std::thread thread_;
};

}  // namespace selka::gui_test
