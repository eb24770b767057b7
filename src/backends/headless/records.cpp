// JSON forms of the headless shell's state, for the harness and for tests.
#include "json/record.hpp"
#include "backends/headless/headless.hpp"

namespace selka::backends::headless {

namespace {

json::Value size_of(shell::PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
// An absent bound becomes JSON null rather than a missing key, so readers always find both size
// limits.
json::Value logical_size(const std::optional<shell::LogicalSize>& s) {
  if (!s) return nullptr;
  return {{"width", s->width}, {"height", s->height}};
}
// Flattens position and size into one object: a rect at (10, 20) sized 800x600 gives
// {"x":10,"y":20,"width":800,"height":600}.
json::Value rect_of(const shell::Rect& r) {
  return {{"x", r.position.x}, {"y", r.position.y}, {"width", r.size.width}, {"height", r.size.height}};
}

}  // namespace

json::Value to_json(const WindowState& w) {
  const shell::WindowSettings& s = w.settings;
  // The creation settings are nested under "settings", apart from the live window state in the
  // outer object.
  json::Value settings = {
      {"min_size", logical_size(s.min_size)},
      {"max_size", logical_size(s.max_size)},
      {"resizable", s.resizable},
      {"maximizable", s.maximizable},
      {"minimizable", s.minimizable},
      {"closable", s.closable},
      {"decorations", s.decorations},
      {"transparent", s.transparent},
      {"visible_on_all_workspaces", s.visible_on_all_workspaces},
      {"skip_taskbar", s.skip_taskbar},
      {"shadow", s.shadow},
      {"focused", s.focused},
      {"resizable", s.resizable},
      {"decorations", s.decorations},
      {"centered", s.centered},
      {"accept_first_mouse", s.accept_first_mouse},
      {"user_agent", s.user_agent},
      {"devtools", s.devtools},
  };
  // The live state is reported beside the settings; "exists" is true in every record this function
  // builds.
  return {
      {"exists", true},
      {"label", w.label},
      {"visible", w.visible},
      {"focused", w.focused},
      {"minimized", w.minimized},
      {"maximized", w.maximized},
      {"url", w.url},
      {"title", w.title},
      {"size", size_of(w.size)},
      {"position", {{"x", w.position.x}, {"y", w.position.y}}},
      {"scale_factor", w.scale_factor},
      {"opacity", w.opacity},
      {"ignore_cursor_events", w.ignore_cursor_events},
      {"accept_focus", w.accept_focus},
      {"always_on_top", w.always_on_top},
      {"devtools_open", w.devtools_open},
      {"scripts", w.scripts},
      {"settings", std::move(settings)},
  };
}

json::Value to_json(const shell::Monitor& m) {
  return {{"name", m.name},
          {"frame", rect_of(m.frame)},
          {"work_area", rect_of(m.work_area)},
          {"scale_factor", m.scale_factor}};
}

// Recurses for submenus, whose items nest under "items"; the output keeps the menu's order.
json::Value to_json(const shell::Menu& menu) {
  json::Value out = json::Value::array();
  for (const auto& item : menu) {
    // A separator records only its flag, and the item's other fields are ignored.
    if (item.separator) {
      out.push_back({{"separator", true}});
    } else if (item.is_submenu) {
      out.push_back({{"title", item.title}, {"items", to_json(item.submenu)}});
    } else {
      json::Value entry = {{"id", item.id},
                           {"title", item.title},
                           {"accelerator", item.accelerator},
                           {"enabled", item.enabled}};
      // "checked" is written only when the optional holds a value, so a plain item has no key,
      // which differs from a false one.
      if (item.checked) entry["checked"] = *item.checked;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace selka::backends::headless
