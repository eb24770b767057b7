/*
 * Implements the headless platform services by writing each change the system would see as a JSON
 * entry and handing it to the core's request, together with a closure that updates the core's
 * headless state. Clipboard text, the cursor position and shortcut grabs live in this object's
 * fields, guarded by m_. Each method that needs the core locks the weak pointer first and fails
 * with the loop-ended error once the core is gone. The system side calls press_shortcut and
 * set_cursor_position from any thread.
 */
#include "backends/headless/plugin_backend.hpp"

#include "backends/headless/core.hpp"
#include "backends/headless/window.hpp"

namespace selka::backends::headless {

namespace {

// Starts every logged request as an object whose "op" key names it; callers add their own details
// to it.
json::Value entry(std::string_view op) {
  json::Value e = json::Value::object();
  e["op"] = op;
  return e;
}

}  // namespace

// Null once the core has been destroyed, so each caller checks the result before using it.
std::shared_ptr<HeadlessCore> HeadlessPluginBackend::core() const { return core_.lock(); }

std::string HeadlessPluginBackend::shell_version() { return "headless"; }

// Until set_cursor_position is called, this returns the value-initialised position.
Result<shell::PhysicalPosition> HeadlessPluginBackend::cursor_position() {
  std::lock_guard lock(m_);
  return cursor_;
}

// Items of page-made menus reach the program's menu handler when the
// system side picks them (HeadlessBackend::activate_menu), which hands them
// to the services; the activation callback is not needed here.
Status HeadlessPluginBackend::set_app_menu(const shell::Menu& menu, shell::MenuActivated) {
  // The closure captures the shared pointer and a copy of the menu, so it keeps the core alive and
  // installs exactly the menu that was logged.
  auto c = core();
  if (!c) return fail(shell::kLoopEndedError);
  json::Value e = entry("set_app_menu");
  e["menu"] = to_json(menu);
  return c->request("set_app_menu", "", std::move(e), [c, menu]() -> Status {
    c->replace_menu(menu);
    return {};
  });
}

Status HeadlessPluginBackend::set_window_menu(std::string_view label, const shell::Menu& menu, shell::MenuActivated) {
  auto c = core();
  if (!c) return fail(shell::kLoopEndedError);
  // An unknown label fails with the lookup's own error before anything is logged; the menu itself
  // is only logged, never stored.
  if (auto w = c->window_for<HeadlessWindow>(label); !w) return std::unexpected(w.error());
  json::Value e = entry("set_window_menu");
  e["window"] = label;
  e["menu"] = to_json(menu);
  return c->request("set_window_menu", label, std::move(e), []() -> Status { return {}; });
}

Status HeadlessPluginBackend::popup_menu(std::string_view label, const shell::Menu& menu, std::optional<shell::LogicalPosition> at,
                                    shell::MenuActivated) {
  auto c = core();
  if (!c) return fail(shell::kLoopEndedError);
  if (auto w = c->window_for<HeadlessWindow>(label); !w) return std::unexpected(w.error());
  json::Value e = entry("popup_menu");
  e["window"] = label;
  e["menu"] = to_json(menu);
  // The position is logged as an {x, y} object, or as null when the caller gave none.
  e["at"] = at ? json::Value{{"x", at->x}, {"y", at->y}} : json::Value(nullptr);
  return c->request("popup_menu", label, std::move(e), []() -> Status { return {}; });
}

Status HeadlessPluginBackend::tray_apply(const shell::TrayIconState& state, shell::MenuActivated) {
  auto c = core();
  if (!c) return fail(shell::kLoopEndedError);
  json::Value e = entry("tray");
  e["id"] = state.id;
  // Only the icon file's name is logged, not its directory, and every absent optional becomes
  // null, so each tray entry carries the same keys.
  e["icon"] = state.icon_file ? json::Value(state.icon_file->filename().string()) : json::Value(nullptr);
  e["menu"] = state.menu ? to_json(*state.menu) : json::Value(nullptr);
  e["tooltip"] = state.tooltip ? json::Value(*state.tooltip) : json::Value(nullptr);
  e["title"] = state.title ? json::Value(*state.title) : json::Value(nullptr);
  e["visible"] = state.visible;
  e["template"] = state.icon_as_template;
  return c->request("tray", "", std::move(e), [c, id = state.id]() -> Status {
    // The indicator protocol never says where the icon is: no rectangle,
    // unless the system side gave one before.
    auto known = c->environment().tray_icon(id);
    c->environment().set_tray_icon(id, known ? known->rect : std::nullopt);
    return {};
  });
}

Status HeadlessPluginBackend::tray_remove(std::string_view id) {
  auto c = core();
  if (!c) return fail(shell::kLoopEndedError);
  json::Value e = entry("tray_remove");
  e["id"] = id;
  // The id is copied into a std::string so the closure owns its text rather than a view into the
  // caller's buffer.
  return c->request("tray_remove", "", std::move(e), [c, id = std::string(id)]() -> Status {
    c->environment().remove_tray_icon(id);
    return {};
  });
}

// The text is copied under the lock and done is called after the lock is released, so a callback
// that writes the clipboard does not deadlock on the non-recursive mutex; done receives an empty
// optional if nothing was ever written.
void HeadlessPluginBackend::clipboard_read_text(shell::TextCallback done) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(m_);
    text = clipboard_;
  }
  done(std::move(text));
}

// The text is kept in memory only; no request is logged.
Status HeadlessPluginBackend::clipboard_write_text(const std::string& text) {
  std::lock_guard lock(m_);
  clipboard_ = text;
  return {};
}

Status HeadlessPluginBackend::grab_shortcut(const std::string& accelerator, shell::ShortcutActivated on_activate) {
  auto c = core();
  if (!c) return fail(shell::kLoopEndedError);
  json::Value e = entry("grab_shortcut");
  e["accelerator"] = accelerator;
  // The handler is stored only after the request succeeds, so a failed grab leaves nothing for
  // press_shortcut to fire; grabbing the same accelerator again replaces the earlier handler.
  if (auto st = c->request("grab_shortcut", "", std::move(e), []() -> Status { return {}; }); !st) return st;
  std::lock_guard lock(m_);
  grabs_[accelerator] = std::move(on_activate);
  return {};
}

Status HeadlessPluginBackend::ungrab_shortcut(const std::string& accelerator) {
  auto c = core();
  if (!c) return fail(shell::kLoopEndedError);
  json::Value e = entry("ungrab_shortcut");
  e["accelerator"] = accelerator;
  // The grab is dropped only after the request succeeds; erasing an accelerator that nothing holds
  // changes nothing.
  if (auto st = c->request("ungrab_shortcut", "", std::move(e), []() -> Status { return {}; }); !st) return st;
  std::lock_guard lock(m_);
  grabs_.erase(accelerator);
  return {};
}

Status HeadlessPluginBackend::open_url(const std::string& url) {
  auto c = core();
  if (!c) return fail(shell::kLoopEndedError);
  json::Value e = entry("open_url");
  e["url"] = url;
  return c->request("open_url", "", std::move(e), []() -> Status { return {}; });
}

Status HeadlessPluginBackend::reveal_in_folder(const std::filesystem::path& item) {
  auto c = core();
  if (!c) return fail(shell::kLoopEndedError);
  json::Value e = entry("reveal_in_folder");
  e["path"] = item.string();
  return c->request("reveal_in_folder", "", std::move(e), []() -> Status { return {}; });
}

// The handler is copied under m_ and run after the lock is released, so it may grab or ungrab
// without deadlocking. This returns false when nothing holds the accelerator, when the core is
// gone, or when on_main reports an error. Otherwise the handler sees a press (true) and then a
// release (false), both inside the one closure passed to on_main.
bool HeadlessPluginBackend::press_shortcut(const std::string& accelerator) {
  auto c = core();
  shell::ShortcutActivated activate;
  {
    std::lock_guard lock(m_);
    auto it = grabs_.find(accelerator);
    if (it == grabs_.end()) return false;
    activate = it->second;
  }
  if (!c) return false;
  auto pressed = c->on_main<bool>([activate, accelerator]() -> Result<bool> {
    activate(accelerator, true);
    activate(accelerator, false);
    return true;
  });
  return pressed.has_value();
}

void HeadlessPluginBackend::set_cursor_position(shell::PhysicalPosition p) {
  std::lock_guard lock(m_);
  cursor_ = p;
}

// Fetches the registered PluginBackend from the application's state and downcasts it; the result
// is null for an empty handle or when the stored backend is not a HeadlessPluginBackend.
std::shared_ptr<HeadlessPluginBackend> plugin_backend_of(const shell::ShellHandle& app) {
  if (!app) return nullptr;
  return std::dynamic_pointer_cast<HeadlessPluginBackend>(app.state().try_get<shell::PluginBackend>());
}

}  // namespace selka::backends::headless
