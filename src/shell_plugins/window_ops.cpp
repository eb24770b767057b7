// The window and web-view services. Queries may name any window by `label`
// (the calling one when absent); every change acts on the calling window
// only, so that no page moves, hides or closes a window but its own.
#include <cmath>

#include "shell_plugins/context.hpp"

namespace selka::shell_plugins {

namespace {

// These two non-template overloads win over the template for exact matches, so positions and sizes
// go through the shell's to_json; every other result (bool, double, string) falls through to
// json::to_value.
json::Value as_json(shell::PhysicalPosition p) { return to_json(p); }
json::Value as_json(shell::PhysicalSize s) { return to_json(s); }
template <class T>
json::Value as_json(const T& v) {
  return json::to_value(v);
}

// A query of the Window seam on the named window.
template <class F>
Answer query(Call& c, F get) {
  // target_window honours a `label` argument, and a failed lookup ends the call with its error
  // before `get` runs.
  PLUGIN_TRY(window, c.target_window());
  // `get` answers a Result-like value: an error becomes the failed answer, and only a value is
  // serialised through as_json.
  auto value = get(window);
  if (!value) return failed(value.error());
  return done(as_json(*value));
}

// A member of the named window's traits.
template <class F>
Answer trait(Call& c, F pick) {
  PLUGIN_TRY(window, c.target_window());
  // All of the window's traits are read at once and `pick` takes one field, so a failure to read
  // traits fails every trait query alike.
  PLUGIN_TRY(traits, window.traits());
  return done(pick(traits));
}

// No window is resolved here, so a `label` argument has no effect on the list.
Answer list(Call& c) { return done(c.app()->window_labels()); }
Answer scale_factor(Call& c) { return query(c, [](const shell::ShellWindow& w) { return w.scale_factor(); }); }
Answer outer_position(Call& c) { return query(c, [](const shell::ShellWindow& w) { return w.outer_position(); }); }
Answer inner_size(Call& c) { return query(c, [](const shell::ShellWindow& w) { return w.inner_size(); }); }
Answer outer_size(Call& c) { return query(c, [](const shell::ShellWindow& w) { return w.outer_size(); }); }
Answer is_minimized(Call& c) { return query(c, [](const shell::ShellWindow& w) { return w.is_minimized(); }); }
Answer is_maximized(Call& c) { return query(c, [](const shell::ShellWindow& w) { return w.is_maximized(); }); }
Answer is_focused(Call& c) { return query(c, [](const shell::ShellWindow& w) { return w.is_focused(); }); }
Answer is_visible(Call& c) { return query(c, [](const shell::ShellWindow& w) { return w.is_visible(); }); }
Answer title(Call& c) { return query(c, [](const shell::ShellWindow& w) { return w.title(); }); }

Answer inner_position(Call& c) {
  // The position in traits is converted here with to_json because trait passes pick's result
  // straight to done, not through as_json.
  return trait(c, [](const WindowTraits& t) { return to_json(t.inner_position); });
}
Answer is_fullscreen(Call& c) { return trait(c, [](const WindowTraits& t) { return t.fullscreen; }); }
Answer is_decorated(Call& c) { return trait(c, [](const WindowTraits& t) { return t.decorated; }); }
Answer is_resizable(Call& c) { return trait(c, [](const WindowTraits& t) { return t.resizable; }); }
Answer is_maximizable(Call& c) { return trait(c, [](const WindowTraits& t) { return t.maximizable; }); }
Answer is_minimizable(Call& c) { return trait(c, [](const WindowTraits& t) { return t.minimizable; }); }
Answer is_closable(Call& c) { return trait(c, [](const WindowTraits& t) { return t.closable; }); }
Answer is_enabled(Call& c) { return trait(c, [](const WindowTraits& t) { return t.enabled; }); }
Answer is_always_on_top(Call& c) { return trait(c, [](const WindowTraits& t) { return t.always_on_top; }); }
Answer theme(Call& c) {
  // Any theme other than Theme::Dark is reported as "light".
  return trait(c, [](const WindowTraits& t) { return t.theme == Theme::Dark ? "dark" : "light"; });
}

// A window or app with no monitor answers JSON null rather than a failure.
json::Value monitor_or_null(const std::optional<shell::Monitor>& m) { return m ? to_json(*m) : json::Value(nullptr); }

Answer current_monitor(Call& c) {
  // Two outcomes are kept apart: a failed lookup answers the error, while a lookup that finds no
  // monitor answers null.
  PLUGIN_TRY(window, c.target_window());
  PLUGIN_TRY(monitor, window.current_monitor());
  return done(monitor_or_null(monitor));
}

// No window is resolved, so this answer never depends on the calling page's label.
Answer primary_monitor(Call& c) { return done(monitor_or_null(c.app()->primary_monitor())); }

Answer available_monitors(Call& c) {
  json::Value out = json::Value::array();
  // Monitors are listed in the order the app gives them, with no sorting.
  for (const shell::Monitor& m : c.app()->monitors()) out.push_back(to_json(m));
  return done(std::move(out));
}

// The monitor that holds a point in physical screen coordinates, or null.
// The point is compared as the page gave it: a coordinate far beyond any
// integer type (1e300) simply lies on no monitor.
Answer monitor_from_point(Call& c) {
  PLUGIN_TRY(x, c.arg<double>("x"));
  PLUGIN_TRY(y, c.arg<double>("y"));
  // The first monitor in list order whose frame holds the point wins, so where frames overlap the
  // earlier monitor is answered.
  for (const shell::Monitor& m : c.app()->monitors())
    if (shell::rect_contains(m.frame, x, y)) return done(to_json(m));
  // The empty done() is the null answer for a point on no monitor.
  return done();
}

Answer cursor_position(Call& c) {
  // The cursor comes from the backend, not from a window, and a missing backend fails the call.
  PLUGIN_TRY(backend, c.backend());
  PLUGIN_TRY(p, backend->cursor_position());
  return done(to_json(p));
}

// Linux windows belong to no activity or scene: both answer null.
Answer activity_name(Call& c) {
  // The window is still resolved so that an unknown label fails just as it does for the other
  // queries, instead of answering null.
  PLUGIN_TRY(window, c.target_window());
  return done();
}
Answer scene_identifier(Call& c) {
  PLUGIN_TRY(window, c.target_window());
  return done();
}

Answer internal_toggle_maximize(Call& c) {
  // own_window, like every change below, ignores any label and uses the caller's window.
  PLUGIN_TRY(window, c.own_window());
  return status_answer(window.toggle_maximize());
}

// ---- the popups' own window ----

Answer close(Call& c) {
  PLUGIN_TRY(window, c.own_window());
  return status_answer(window.close());
}

Answer hide(Call& c) {
  PLUGIN_TRY(window, c.own_window());
  return status_answer(window.hide());
}

// {width, height} in logical units, or physical pixels with "physical": true.
Answer set_size(Call& c) {
  PLUGIN_TRY(window, c.own_window());
  PLUGIN_TRY(width, c.arg<double>("width"));
  PLUGIN_TRY(height, c.arg<double>("height"));
  PLUGIN_TRY(physical, c.arg<std::optional<bool>>("physical"));
  // isfinite rejects NaN and infinities, and `v > 0` rejects zero and negatives; the upper bound
  // keeps lround's result inside std::uint32_t.
  auto sane = [](double v) { return std::isfinite(v) && v > 0 && v <= 1'000'000; };
  if (!sane(width)) return failed(c.bad_arg("width", "a size is a positive number of at most 1000000"));
  if (!sane(height)) return failed(c.bad_arg("height", "a size is a positive number of at most 1000000"));
  // An absent `physical` counts as false. For example {width: 800.6, height: 600.4, physical:
  // true} becomes 801 × 600 pixels.
  if (physical.value_or(false))
    return status_answer(window.set_physical_size(
        {static_cast<std::uint32_t>(std::lround(width)), static_cast<std::uint32_t>(std::lround(height))}));
  // Logical sizes are passed on unrounded, as doubles.
  return status_answer(window.set_size({width, height}));
}

Answer set_window_title(Call& c) {
  PLUGIN_TRY(window, c.own_window());
  // The title is forwarded as given, with no length or content check.
  PLUGIN_TRY(text, c.arg<std::string>("title"));
  return status_answer(window.set_title(std::move(text)));
}

Answer start_dragging(Call& c) {
  PLUGIN_TRY(window, c.own_window());
  return status_answer(window.start_dragging());
}

// ---- web views: one per window, labelled as its window ----

Answer webview_list(Call& c) {
  json::Value out = json::Value::array();
  // With one web view per window, each label serves as both the web view's label and its window's
  // label.
  for (const auto& label : c.app()->window_labels()) out.push_back({{"label", label}, {"windowLabel", label}});
  return done(std::move(out));
}

// Wrapped as a Result so that position and size share one lookup and one error path through
// PLUGIN_TRY.
Result<shell::Rect> webview_bounds(Call& c) {
  auto window = c.target_window();
  if (!window) return std::unexpected(window.error());
  return window->webview_bounds();
}

Answer webview_position(Call& c) {
  PLUGIN_TRY(bounds, webview_bounds(c));
  return done(to_json(bounds.position));
}

Answer webview_size(Call& c) {
  PLUGIN_TRY(bounds, webview_bounds(c));
  return done(to_json(bounds.size));
}

Answer internal_toggle_devtools(Call& c) {
  PLUGIN_TRY(window, c.own_window());
  return status_answer(window.toggle_devtools());
}

// Maps each page-visible operation name to its handler, and every entry runs with Exec::Main.
// "window.set_title" is served by set_window_title.
constexpr Operation kWindowOperations[] = {
    {"window.list", Exec::Main, list},
    {"window.scale_factor", Exec::Main, scale_factor},
    {"window.inner_position", Exec::Main, inner_position},
    {"window.outer_position", Exec::Main, outer_position},
    {"window.inner_size", Exec::Main, inner_size},
    {"window.outer_size", Exec::Main, outer_size},
    {"window.is_fullscreen", Exec::Main, is_fullscreen},
    {"window.is_minimized", Exec::Main, is_minimized},
    {"window.is_maximized", Exec::Main, is_maximized},
    {"window.is_focused", Exec::Main, is_focused},
    {"window.is_decorated", Exec::Main, is_decorated},
    {"window.is_resizable", Exec::Main, is_resizable},
    {"window.is_maximizable", Exec::Main, is_maximizable},
    {"window.is_minimizable", Exec::Main, is_minimizable},
    {"window.is_closable", Exec::Main, is_closable},
    {"window.is_visible", Exec::Main, is_visible},
    {"window.is_enabled", Exec::Main, is_enabled},
    {"window.is_always_on_top", Exec::Main, is_always_on_top},
    {"window.title", Exec::Main, title},
    {"window.theme", Exec::Main, theme},
    {"window.current_monitor", Exec::Main, current_monitor},
    {"window.primary_monitor", Exec::Main, primary_monitor},
    {"window.available_monitors", Exec::Main, available_monitors},
    {"window.monitor_from_point", Exec::Main, monitor_from_point},
    {"window.cursor_position", Exec::Main, cursor_position},
    {"window.activity_name", Exec::Main, activity_name},
    {"window.scene_identifier", Exec::Main, scene_identifier},
    {"window.internal_toggle_maximize", Exec::Main, internal_toggle_maximize},
    {"window.close", Exec::Main, close},
    {"window.hide", Exec::Main, hide},
    {"window.set_size", Exec::Main, set_size},
    {"window.set_title", Exec::Main, set_window_title},
    {"window.start_dragging", Exec::Main, start_dragging},
    {"webview.list", Exec::Main, webview_list},
    {"webview.position", Exec::Main, webview_position},
    {"webview.size", Exec::Main, webview_size},
    {"webview.internal_toggle_devtools", Exec::Main, internal_toggle_devtools},
};

}  // namespace

// The span views the static table, so it stays valid for the life of the program.
std::span<const Operation> window_operations() { return kWindowOperations; }

}  // namespace selka::shell_plugins
