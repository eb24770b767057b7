/*
 * Implements the placement core and its shell-facing wrappers. The pure functions turn a monitor's
 * work area and scale factor into 64-bit physical positions. The wrappers query the shell for the
 * tray icon, monitors or the window's outer size, and pass each result through to_shell, which
 * saturates it to 32 bits. The wrappers ignore failures to move or resize, and stop when a query
 * yields nothing.
 */
#include "windows/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/window_labels.hpp"

namespace selka::windows {

namespace placement {

namespace {

// These bounds are held as 64-bit values, so that trunc and to_shell compare them directly with
// the wide arithmetic.
constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

// Logical units.
constexpr double kTrayMargin = 8;
// The call popup's right edge sits inset plus gap from the work area's edge (24 + 48 = 72 logical
// at scale 1); its bottom edge sits 24 + 80 = 104 from the bottom.
constexpr double kCallRightInset = 24;
constexpr double kCallRightGap = 48;
constexpr double kCallBottomInset = 24;
constexpr double kCallBottomGap = 80;

// The product of two overlaps may pass 2^64; the overlap sums over several
// monitors need room on top of that.
__extension__ typedef __int128 Wide;

// A work area in 64-bit fields, so that edge sums like x + width cannot overflow.
struct Area {
  std::int64_t x, y, width, height;
};

Area area_of(const shell::Rect& r) {
  return {r.position.x, r.position.y, static_cast<std::int64_t>(r.size.width),
          static_cast<std::int64_t>(r.size.height)};
}

// For example, v 50 with bounds 10 and 40 gives 40, and v 5 with lower 10 and upper 3 gives 10.
std::int64_t within(std::int64_t v, std::int64_t lower, std::int64_t upper) {
  // An upper bound below the lower one is lifted to it: the lower edge wins.
  return std::max(lower, std::min(v, std::max(upper, lower)));
}

// How far [a, a + a_len) and [b, b + b_len) overlap, 0 when they do not.
std::int64_t overlap(std::int64_t a, std::int64_t a_len, std::int64_t b, std::int64_t b_len) {
  // For example, [0, 100) and [80, 130) overlap by min(100, 130) - max(0, 80) = 20; disjoint
  // ranges give a negative difference, which becomes 0.
  return std::max<std::int64_t>(0, std::min(a + a_len, b + b_len) - std::max(a, b));
}

}  // namespace

double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

std::int64_t trunc(double v) {
  if (std::isnan(v)) return 0;
  // Both bounds are exact in a double, so these comparisons are exact; the infinities are caught
  // here and on the next line.
  if (v <= static_cast<double>(kMin32)) return kMin32;
  if (v >= static_cast<double>(kMax32)) return kMax32;
  return static_cast<std::int64_t>(v);  // in range: truncates toward zero
}

shell::PhysicalPosition to_shell(Point p) {
  return {static_cast<std::int32_t>(std::clamp(p.x, kMin32, kMax32)),
          static_cast<std::int32_t>(std::clamp(p.y, kMin32, kMax32))};
}

Anchor tray_anchor(const shell::Rect& tray) {
  return {static_cast<double>(tray.position.x) + static_cast<double>(tray.size.width) / 2.0,
          static_cast<double>(tray.position.y)};
}

Point near_tray(const shell::Rect& tray, const shell::Monitor& monitor, double width, double height) {
  const double s = usable_scale(monitor.scale_factor);
  const Area a = area_of(monitor.work_area);
  const Anchor anchor = tray_anchor(tray);
  // Sizes and the margin are in physical pixels: at scale 2, a 400 x 400 popup is 800 x 800 with a
  // 16-pixel margin.
  const std::int64_t w = trunc(width * s);
  const std::int64_t h = trunc(height * s);
  const std::int64_t m = trunc(kTrayMargin * s);

  const std::int64_t x = within(trunc(anchor.x) - w / 2, a.x + m, a.x + a.width - m - w);

  const std::int64_t top = tray.position.y;
  // Take a work area at y 0 with height 1080, h 800 and m 16, so upper is 264. An icon at the top
  // edge (height 24) gives under = 40, which fits. An icon at top 1056 gives under = 1096 > 264,
  // so over = 240 is used.
  const std::int64_t under = top + static_cast<std::int64_t>(tray.size.height) + m;
  const std::int64_t over = top - h - m;
  const std::int64_t lower = a.y + m;
  // When the popup is taller than the work area, upper is lifted to lower, and the top margin
  // wins.
  const std::int64_t upper = std::max(a.y + a.height - m - h, lower);
  const std::int64_t y = within(under <= upper ? under : over, lower, upper);
  return {x, y};
}

shell::LogicalSize call_popup_size(std::string_view kind) {
  if (kind == "chat-message") return {340, 130};
  if (kind == "conference-invite") return {400, 320};
  if (kind == "microphone-prompt") return {360, 158};
  return {320, 200};
}

Point call_popup_position(const shell::Monitor& monitor, shell::LogicalSize size) {
  const double s = usable_scale(monitor.scale_factor);
  const Area a = area_of(monitor.work_area);
  // Each distance is scaled and truncated on its own, as the sum of the
  // truncations, not the truncation of the sum.
  const std::int64_t x =
      a.x + a.width - trunc(kCallRightInset * s) - trunc(kCallRightGap * s) - trunc(size.width * s);
  // On a 1920 x 1040 work area at the origin and scale 1, the microphone prompt gets x = 1920 - 24
  // - 48 - 360 = 1488 and y = 1040 - 24 - 80 - 158 = 778.
  const std::int64_t y =
      a.y + a.height - trunc(kCallBottomInset * s) - trunc(kCallBottomGap * s) - trunc(size.height * s);
  // A popup larger than the work area is kept at the area's left and top edges instead.
  return {std::max(x, a.x), std::max(y, a.y)};
}

std::optional<Point> clamp_to_work_areas(shell::PhysicalPosition position, shell::PhysicalSize outer,
                                         const std::vector<shell::Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  const std::int64_t px = position.x, py = position.y;
  const std::int64_t w = outer.width, h = outer.height;
  Wide covered = 0;
  Wide best_overlap = 0;
  // With no overlap at all the first monitor is used; the strict > below keeps the first monitor
  // on a tie.
  const shell::Monitor* best = &monitors.front();
  for (const auto& monitor : monitors) {
    const Area a = area_of(monitor.work_area);
    const Wide o = static_cast<Wide>(overlap(a.x, a.width, px, w)) * overlap(a.y, a.height, py, h);
    covered += o;
    if (o > best_overlap) {
      best_overlap = o;
      best = &monitor;
    }
  }
  // Covered whole, the window stays, on one monitor or across several.
  if (covered >= static_cast<Wide>(w) * h) return std::nullopt;
  const Area a = area_of(best->work_area);
  // For example, a 500-wide window at x 1700 on a 1920-wide area at 0 moves to 1420; a window
  // wider than the area starts at the area's left edge.
  const Point moved{std::max(a.x, std::min(px, a.x + a.width - w)), std::max(a.y, std::min(py, a.y + a.height - h))};
  // When clamping leaves the position unchanged, no move is returned, so the caller sends nothing.
  if (moved == Point{px, py}) return std::nullopt;
  return moved;
}

std::optional<shell::Monitor> pick_target_monitor(const std::optional<MonitorAnswer>& of_main,
                                                  const std::function<MonitorAnswer()>& primary) {
  // Every layer must hold (a "main" window exists, its query succeeded, and it reports a monitor)
  // before primary is skipped.
  if (of_main && *of_main && **of_main) return ***of_main;
  auto p = primary();
  if (p && *p) return **p;
  return std::nullopt;
}

}  // namespace placement

std::optional<shell::Monitor> target_monitor(const shell::ShellHandle& app) {
  std::optional<placement::MonitorAnswer> of_main;
  // of_main stays empty when there is no "main", and pick_target_monitor then falls back to the
  // primary.
  if (auto main = app.get_window(config::kMainWindowLabel)) of_main = main->current_monitor();
  return placement::pick_target_monitor(of_main, [&app] { return app->query_primary_monitor(); });
}

bool position_popup_near_tray(const shell::ShellHandle& app, const shell::ShellWindow& window, double width,
                              double height) {
  auto icon = app->find_tray_icon(kTrayIconId);
  if (!icon || !icon->rect) return false;
  const auto anchor = placement::tray_anchor(*icon->rect);
  auto monitor = app->query_monitor_from_point(anchor.x, anchor.y);
  if (!monitor || !*monitor) return false;
  (void)window.set_physical_position(placement::to_shell(placement::near_tray(*icon->rect, **monitor, width, height)));
  return true;
}

void position_call_popup(const shell::ShellHandle& app, const shell::ShellWindow& window, std::string_view kind) {
  const shell::LogicalSize size = placement::call_popup_size(kind);
  (void)window.set_size(size);
  auto monitor = target_monitor(app);
  if (!monitor) return;
  (void)window.set_physical_position(placement::to_shell(placement::call_popup_position(*monitor, size)));
}

void clamp_window_to_screen(const shell::ShellHandle& app, const shell::ShellWindow& window,
                            shell::PhysicalPosition position) {
  // The outer size is needed to measure the overlap; without it the window is left where the user
  // put it.
  auto outer = window.outer_size();
  if (!outer) return;
  auto monitors = app->query_monitors();
  if (!monitors) return;
  if (auto moved = placement::clamp_to_work_areas(position, *outer, *monitors))
    (void)window.set_physical_position(placement::to_shell(*moved));
}

}  // namespace selka::windows
