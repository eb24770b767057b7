// Where popup windows go: under the tray icon, at the bottom-right corner of
// a work area, or pulled back inside the work areas after a move.
//
// The arithmetic lives in a pure core (monitors, rectangles and scale in,
// positions out) and runs in 64-bit integers: the shell's positions and
// sizes are 32-bit, and sums of a few of them, or products of two in the
// overlap test, do not fit back into 32 bits. A position is saturated to
// the 32-bit range only as it is handed to the shell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace selka::windows {

// The tray icon that the page creates and popups are placed under.
inline constexpr std::string_view kTrayIconId = "selka-main";

namespace placement {

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const Point&) const = default;
};

// A scale factor that is zero, negative or not finite counts as 1: a shell
// answer like that cannot scale anything sensibly.
double usable_scale(double scale);

// Truncation toward zero into the signed 32-bit range: beyond it (the
// infinities too) the nearest limit, NaN gives 0.
std::int64_t trunc(double v);

// Saturated to what the shell takes.
shell::PhysicalPosition to_shell(Point p);

// The point under which a popup is centred: the icon's horizontal middle
// (tx + tw / 2, exact in a double) on its top edge.
struct Anchor {
  double x = 0;
  double y = 0;
};
Anchor tray_anchor(const shell::Rect& tray);

// The popup of logical size width x height just under the icon (over it
// when there is no room under it), centred on it and kept a margin inside
// the monitor's work area.
Point near_tray(const shell::Rect& tray, const shell::Monitor& monitor, double width, double height);

// The call popup's logical size for the kind of its session (exact text).
shell::LogicalSize call_popup_size(std::string_view kind);

// The call popup's top-left corner near the work area's bottom-right
// corner, never left of or above the work area.
Point call_popup_position(const shell::Monitor& monitor, shell::LogicalSize size);

// Where a window moved to position with that outer size must go so that
// it lies inside a work area; nothing when it may stay (wholly inside the
// work areas, or already where it would be moved to) or there is no
// monitor.
std::optional<Point> clamp_to_work_areas(shell::PhysicalPosition position, shell::PhysicalSize outer,
                                         const std::vector<shell::Monitor>& monitors);

// The monitor of "main" (of_main: nothing when there is no "main"), else
// the primary one, asked for only then. A failed query counts as none.
using MonitorAnswer = Result<std::optional<shell::Monitor>>;
std::optional<shell::Monitor> pick_target_monitor(const std::optional<MonitorAnswer>& of_main,
                                                  const std::function<MonitorAnswer()>& primary);

}  // namespace placement

// The monitor for the call popup and the popover's fallback: that of
// "main", else the primary one, else none. Never fails; any thread.
std::optional<shell::Monitor> target_monitor(const shell::ShellHandle& app);

// Moves the window under the tray icon (width, height: its logical size;
// the window is not resized). False, and nothing sent, when there is no
// icon, no rectangle for it, or no monitor under its middle. Any thread.
bool position_popup_near_tray(const shell::ShellHandle& app, const shell::ShellWindow& window, double width,
                              double height);

// Sizes the call popup for the kind and moves it near the bottom-right
// corner of the target monitor's work area; without a monitor it keeps its
// place. Any thread.
void position_call_popup(const shell::ShellHandle& app, const shell::ShellWindow& window, std::string_view kind);

// Pulls a window that the user moved to position (physical pixels, as the
// move event reports it) back inside a work area when part of it lies
// outside them. Main thread, from the window-event handler.
void clamp_window_to_screen(const shell::ShellHandle& app, const shell::ShellWindow& window,
                            shell::PhysicalPosition position);

}  // namespace selka::windows
