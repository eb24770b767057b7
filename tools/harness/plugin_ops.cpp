/*
 * Operations that drive the running application's platform services through the session's headless
 * backend: opening a window, pressing a global shortcut and moving the pointer. Each one validates
 * its fields first, answering with an error text if one is wrong, and only then requires a running
 * application.
 */
#include "plugin_ops.hpp"

#include "backends/headless/plugin_backend.hpp"
#include "shell_plugins/accelerator.hpp"

namespace selka::harness {

namespace {

// An absent key gives the fallback. A present value must be a number above zero, so {"width":0} or
// -5 is refused.
Result<double> number_field(const json::Value& line, std::string_view key, double fallback) {
  auto f = field(line, key, false);
  if (!f) return fail(f.error());
  if (!*f) return fallback;
  if (!(*f)->is_number() || (*f)->get<double>() <= 0) return fail("field `" + std::string(key) + "` must be a positive number");
  return (*f)->get<double>();
}

// Yields null when the application is not running, which the callers check.
std::shared_ptr<backends::headless::HeadlessPluginBackend> services(Session& s) {
  return backends::headless::plugin_backend_of(s.backend().handle());
}

}  // namespace

OpResult op_create_window(Session& s, const json::Value& line) {
  auto label = text_field(line, "label");
  if (!label) return fail(label.error());
  auto url = text_field(line, "url", "");
  if (!url) return fail(url.error());
  auto width = number_field(line, "width", 400);
  auto height = number_field(line, "height", 300);
  // Both sizes are read before either is checked, so a bad width is reported ahead of a bad
  // height.
  if (!width) return fail(width.error());
  if (!height) return fail(height.error());
  auto visible = field(line, "visible", false);
  if (!visible) return fail(visible.error());
  if (*visible && !(*visible)->is_boolean()) return fail("field `visible` must be a boolean");
  shell::WindowSettings settings;
  settings.label = *label;
  // An absent url and an explicit "" both fall back to the fixed page.
  settings.url = url->empty() ? "https://selka.example/index.html" : *url;
  settings.size = {*width, *height};
  // The window is visible unless visible is given as false.
  settings.visible = *visible ? (*visible)->get<bool>() : true;
  auto handle = s.backend().handle();
  if (!handle) return fail("the application is not running");
  auto created = handle->create_window(settings);
  if (!created) return fail(created.error());
  return json::Value{{"ok", nullptr}};
}

OpResult op_press_shortcut(Session& s, const json::Value& line) {
  auto text = text_field(line, "shortcut");
  if (!text) return fail(text.error());
  // The shortcut is parsed before the backend is checked, so a syntax error is reported even when
  // the application is stopped. The backend receives the normalized form.
  auto parsed = shell_plugins::parse_accelerator(*text);
  if (!parsed) return fail(parsed.error());
  auto backend = services(s);
  if (!backend) return fail("the application is not running");
  return json::Value{{"ok", backend->press_shortcut(parsed->normalized())}};
}

OpResult op_cursor(Session& s, const json::Value& line) {
  auto x = field(line, "x", true);
  auto y = field(line, "y", true);
  if (!x) return fail(x.error());
  if (!y) return fail(y.error());
  // Both coordinates are required, and a value such as 1.5 is refused.
  if (!(*x)->is_number_integer() || !(*y)->is_number_integer()) return fail("fields `x` and `y` must be integers");
  auto backend = services(s);
  if (!backend) return fail("the application is not running");
  backend->set_cursor_position({(*x)->get<std::int32_t>(), (*y)->get<std::int32_t>()});
  return json::Value{{"ok", nullptr}};
}

}  // namespace selka::harness
