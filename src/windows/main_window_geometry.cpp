#include "windows/main_window_geometry.hpp"

#include <algorithm>

#include "config/window_labels.hpp"
#include "json/record.hpp"
#include "util/paths.hpp"
#include "util/unusable_file.hpp"
#include "windows/main_window.hpp"
#include "windows/placement.hpp"

namespace selka::json {
template <>
struct RecordSpec<windows::Geometry> {
  static constexpr std::string_view name = "Geometry";
  static const std::vector<Field<windows::Geometry>>& fields() {
    using G = windows::Geometry;
    static const std::vector<Field<G>> f = {field("width", &G::width), field("height", &G::height),
                                            field("x", &G::x), field("y", &G::y)};
    return f;
  }
};
}  // namespace selka::json

namespace selka::windows {

namespace {

// A work area in logical units, converted with its own monitor's scale.
struct Area {
  double x, y, width, height;
};

Area logical_work_area(const shell::Monitor& m) {
  const double s = windows::placement::usable_scale(m.scale_factor);
  const auto& r = m.work_area;
  return {static_cast<double>(r.position.x) / s, static_cast<double>(r.position.y) / s,
          static_cast<double>(r.size.width) / s, static_cast<double>(r.size.height) / s};
}

double overlap(double a0, double a_len, double b0, double b_len) {
  return std::max(0.0, std::min(a0 + a_len, b0 + b_len) - std::max(a0, b0));
}

double overlap_area(const Geometry& g, const Area& a) {
  return overlap(g.x, g.width, a.x, a.width) * overlap(g.y, g.height, a.y, a.height);
}

// The minimum size of "main"; a smaller work area wins over it.
constexpr double kMinimumSide = 750.0;

Geometry fit_into(const Geometry& g, const Area& a) {
  Geometry out;
  out.width = std::min(std::max(g.width, std::min(kMinimumSide, a.width)), a.width);
  out.height = std::min(std::max(g.height, std::min(kMinimumSide, a.height)), a.height);
  out.x = std::max(std::min(g.x, a.x + a.width - out.width), a.x);
  out.y = std::max(std::min(g.y, a.y + a.height - out.height), a.y);
  return out;
}

// Whether the user can see "main" now (stealth capture counts: its
// geometry is the one the user left it at). A failed query counts as not.
bool on_screen(const shell::ShellWindow& main) {
  auto visible = main.is_visible();
  return visible && *visible;
}

constexpr std::string_view kFallback = "main opens at its configured size and place";

std::optional<Geometry> read_stored(const shell::ShellHandle& app) {
  auto path = geometry_path(app);
  if (!path) return std::nullopt;
  auto text = util::read_stored_file(*path, kGeometryFileLimit, kFallback);
  if (!text) return std::nullopt;
  auto g = geometry_from_text(text->text);  // the parser refuses text that is not UTF-8
  if (!g) {
    util::report_unusable_file(*path, text->file, g.error(), kFallback);
    return std::nullopt;
  }
  util::forget_unusable_file(*path);
  return *g;
}

}  // namespace

std::string geometry_to_text(const Geometry& g) { return json::write_compact(json::write_record(g)); }

Result<Geometry> geometry_from_text(std::string_view text) {
  return json::read_record_text<Geometry>(text);
}

std::optional<Geometry> fit_to_monitors(const Geometry& stored, const std::vector<shell::Monitor>& monitors,
                                        const std::optional<shell::Monitor>& current,
                                        const std::optional<shell::Monitor>& primary) {
  std::optional<Area> best;
  double best_overlap = 0;
  for (const auto& m : monitors) {
    Area a = logical_work_area(m);
    double o = overlap_area(stored, a);
    if (!best || o > best_overlap) {
      best = a;
      best_overlap = o;
    }
  }
  std::optional<Area> target;
  if (best && best_overlap > 0) target = best;
  else if (current) target = logical_work_area(*current);
  else if (primary) target = logical_work_area(*primary);
  if (!target) return std::nullopt;
  return fit_into(stored, *target);
}

std::optional<std::filesystem::path> geometry_path(const shell::ShellHandle&) {
  auto dir = util::application_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kGeometryFileName;
}

void remember_main_window_geometry(const shell::ShellHandle& app, const shell::ShellWindow& main) {
  auto cache = app.state().try_get<GeometryCache>();
  if (!cache || !on_screen(main)) return;
  cache->shown = true;
  // A minimized or maximized window keeps the last normal geometry.
  if (auto minimized = main.is_minimized(); minimized && *minimized) return;
  if (auto maximized = main.is_maximized(); maximized && *maximized) return;
  auto reported = main.scale_factor();
  if (!reported) return;
  const double scale = windows::placement::usable_scale(*reported);
  auto size = main.inner_size();
  if (!size) return;
  auto position = main.outer_position();
  if (!position) return;
  if (size->width == 0 || size->height == 0) return;
  // Where the session cannot know the place (Wayland), the one stored keeps:
  // a user who logs in to an X11 session next finds main where it was.
  auto traits = main.traits();
  const bool position_known = !traits || traits->position_known;
  auto guard = cache->value.lock();
  if (guard.poisoned()) return;
  Geometry g{static_cast<double>(size->width) / scale, static_cast<double>(size->height) / scale,
             static_cast<double>(position->x) / scale, static_cast<double>(position->y) / scale};
  if (!position_known && *guard) {
    g.x = (*guard)->x;
    g.y = (*guard)->y;
  }
  *guard = g;
}

void persist_main_window_geometry(const shell::ShellHandle& app) {
  auto cache = app.state().try_get<GeometryCache>();
  if (!cache) return;
  if (auto main = app.get_window(config::kMainWindowLabel); main && on_screen(*main)) cache->shown = true;
  if (!cache->shown) return;
  std::optional<Geometry> g;
  {
    auto guard = cache->value.lock();
    if (guard.poisoned()) return;
    g = *guard;
  }
  if (!g) return;
  auto path = geometry_path(app);
  if (!path) return;
  // Read again first, as the other stored files are before they are
  // written: a damaged file that took the place of the one read at the
  // start is said and kept aside by the write, never overwritten unseen.
  (void)read_stored(app);
  // A failure costs only the next start's placement: said, then ignored.
  (void)util::write_stored_file(*path, geometry_to_text(*g), 0644, 0700, kGeometryFileLimit);
}

void restore_main_window_geometry(const shell::ShellHandle& app) {
  std::optional<Geometry> stored = read_stored(app);
  app.state().put<GeometryCache>(stored);

  auto main = app.get_window(config::kMainWindowLabel);
  if (!main || !stored) return;
  auto monitors = app->monitors();
  if (monitors.empty()) return;
  // The fallbacks are asked for only when no monitor holds the rectangle.
  std::optional<shell::Monitor> current, primary;
  auto fitted = fit_to_monitors(*stored, monitors, std::nullopt, std::nullopt);
  if (!fitted) {
    if (auto c = main->current_monitor(); c && *c) current = **c;
    if (!current) primary = app->primary_monitor();
    fitted = fit_to_monitors(*stored, monitors, current, primary);
  }
  if (!fitted) return;
  (void)main->set_size({fitted->width, fitted->height});
  (void)main->set_position({fitted->x, fitted->y});
}

}  // namespace selka::windows
