/*
 * Implements a window whose state is plain data changed only on the main thread. Each request goes
 * through change(), which builds a log entry and hands core->request a closure that applies the
 * edit. Each query goes through read(), which runs a getter on the main thread through on_main.
 * Both closures hold a shared pointer to the window and re-check alive_ before touching state,
 * because the window can be destroyed before queued work runs. Size and position change only
 * through resize_to and move_to, which post Resized and Moved events when the value actually
 * changes.
 */
#include "shell/headless/window.hpp"

#include <algorithm>
#include <cmath>

#include "shell/headless/core.hpp"

namespace selka::shell::headless {

namespace {

// The same text as the shell-wide kWindowGoneError.
constexpr std::string_view kWindowGone = "window not found";

// Rounds to the nearest pixel and floors at zero: 100.25 logical at scale 2 gives 201, and any
// result at or below 0 gives 0.
std::uint32_t to_physical(double logical, double scale) {
  double v = std::round(logical * scale);
  return v <= 0 ? 0u : static_cast<std::uint32_t>(v);
}

// Unlike sizes, coordinates keep their sign; lround rounds halves away from zero, so -10.25 at
// scale 2 gives -21.
std::int32_t to_physical_coordinate(double logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

// Real window managers keep a window within its size limits.
PhysicalSize clamp_size(PhysicalSize size, const WindowSettings& s, double scale) {
  // The minimum is applied before the maximum, so when the limits cross the maximum wins; with min
  // 300 and max 250, a width of 200 ends at 250.
  if (s.min_size) {
    size.width = std::max(size.width, to_physical(s.min_size->width, scale));
    size.height = std::max(size.height, to_physical(s.min_size->height, scale));
  }
  if (s.max_size) {
    size.width = std::min(size.width, to_physical(s.max_size->width, scale));
    size.height = std::min(size.height, to_physical(s.max_size->height, scale));
  }
  return size;
}

}  // namespace

// label_ is declared before state_, so it is copied from initial.label before state_ moves from
// initial.
HeadlessWindow::HeadlessWindow(std::weak_ptr<HeadlessCore> core, WindowState initial)
    : core_(std::move(core)), label_(initial.label), state_(std::move(initial)) {}

Status HeadlessWindow::change(std::string_view op, json::Value details,
                              std::move_only_function<void(HeadlessWindow&)> apply) {
  // A core that is gone means its loop has ended, so the request fails with the loop-ended text.
  auto core = core_.lock();
  if (!core) return std::unexpected(std::string(kLoopEndedError));
  // A window already gone refuses at once, from any thread.
  if (!alive_ && !core->queue().ended()) return std::unexpected(std::string(kWindowGone));
  // The entry is {"op", "window"} plus every detail key; set_size logs op, window, width and
  // height. A detail named "op" or "window" would overwrite them.
  json::Value entry = json::Value::object();
  entry["op"] = op;
  entry["window"] = label_;
  for (auto& [key, value] : details.items()) entry[key] = value;
  // The captured pointer keeps the window object alive until the queued closure has run.
  auto self = shared_from_this();
  return core->request(op, label_, std::move(entry), [self, apply = std::move(apply)]() mutable -> Status {
    // The window may have been destroyed between the request and this run; then the edit is
    // skipped and the request fails.
    if (!self->alive_) return std::unexpected(std::string(kWindowGone));
    apply(*self);
    return {};
  });
}

template <class T>
Result<T> HeadlessWindow::read(std::string_view op, std::move_only_function<T(HeadlessWindow&)> get) {
  auto core = core_.lock();
  if (!core) return std::unexpected(std::string(kLoopEndedError));
  // A failure that the environment reports for this op and label is returned at once, before the
  // main thread is asked.
  if (auto failure = core->environment().failure(op, label_)) return std::unexpected(*failure);
  auto self = shared_from_this();
  return core->on_main<T>([self, get = std::move(get)]() mutable -> Result<T> {
    if (!self->alive_) return std::unexpected(std::string(kWindowGone));
    return get(*self);
  });
}

void HeadlessWindow::resize_to(PhysicalSize size) {
  // The size is clamped first, so a request below the minimum while the window already sits at the
  // minimum posts no event.
  size = clamp_size(size, state_.settings, state_.scale_factor);
  if (size.width == state_.size.width && size.height == state_.size.height) return;
  state_.size = size;
  // The state changes even when the core is gone; only the event needs it.
  if (auto core = core_.lock()) {
    WindowEvent ev = window_event(WindowEventKind::Resized);
    ev.size = size;
    core->post_window_event(shared_from_this(), std::move(ev));
  }
}

void HeadlessWindow::move_to(PhysicalPosition position) {
  // Positions are not clamped; only an unchanged position is ignored.
  if (position.x == state_.position.x && position.y == state_.position.y) return;
  state_.position = position;
  if (auto core = core_.lock()) {
    WindowEvent ev = window_event(WindowEventKind::Moved);
    ev.position = position;
    core->post_window_event(shared_from_this(), std::move(ev));
  }
}

// ---- requests ---------------------------------------------------------------

Status HeadlessWindow::show() {
  // Showing does not give the window the focus.
  return change("show", json::Value::object(), [](HeadlessWindow& w) { w.state_.visible = true; });
}

Status HeadlessWindow::hide() {
  return change("hide", json::Value::object(), [](HeadlessWindow& w) {
    w.state_.visible = false;
    if (auto core = w.core_.lock()) core->unfocus_window(w);
  });
}

// A hidden or minimized window cannot take the focus; the request is still
// made (and logged).
Status HeadlessWindow::set_focus() {
  return change("set_focus", json::Value::object(), [](HeadlessWindow& w) {
    if (!w.state_.visible || w.state_.minimized) return;
    if (auto core = w.core_.lock()) core->focus_window(w);
  });
}

Status HeadlessWindow::unminimize() {
  return change("unminimize", json::Value::object(), [](HeadlessWindow& w) { w.state_.minimized = false; });
}

Status HeadlessWindow::minimize() {
  return change("minimize", json::Value::object(), [](HeadlessWindow& w) {
    w.state_.minimized = true;
    if (auto core = w.core_.lock()) core->unfocus_window(w);
  });
}

Status HeadlessWindow::close() {
  return change("close", json::Value::object(), [](HeadlessWindow& w) {
    // Closing goes through the core's request_close with a shared pointer, not through a state
    // flag.
    if (auto core = w.core_.lock()) core->request_close(w.shared_from_this());
  });
}

Status HeadlessWindow::center() {
  return change("center", json::Value::object(), [](HeadlessWindow& w) {
    auto core = w.core_.lock();
    if (!core) return;
    auto& s = w.state_;
    // The window's middle picks the monitor; at (100,100) with size 800x600 it is (500,400).
    PhysicalPosition middle{s.position.x + static_cast<std::int32_t>(s.size.width / 2),
                            s.position.y + static_cast<std::int32_t>(s.size.height / 2)};
    auto monitor = core->monitor_at(middle);
    // When no monitor contains the middle, the window stays where it is.
    if (!monitor) return;
    const Rect& area = monitor->work_area;
    // Centered in the work area with signed arithmetic: an area at (0,25) sized 1920x1055 and a
    // window 800x600 gives (560,252), and a window larger than the area gets a negative offset.
    w.move_to({area.position.x + (static_cast<std::int32_t>(area.size.width) - static_cast<std::int32_t>(s.size.width)) / 2,
               area.position.y +
                   (static_cast<std::int32_t>(area.size.height) - static_cast<std::int32_t>(s.size.height)) / 2});
  });
}

Status HeadlessWindow::set_size(LogicalSize size) {
  return change("set_size", {{"width", size.width}, {"height", size.height}}, [size](HeadlessWindow& w) {
    // The scale is read when the closure runs, not when the request was made, while the log keeps
    // the logical values.
    double scale = w.state_.scale_factor;
    w.resize_to({to_physical(size.width, scale), to_physical(size.height, scale)});
  });
}

Status HeadlessWindow::set_physical_size(PhysicalSize size) {
  return change("set_physical_size", {{"width", size.width}, {"height", size.height}},
                [size](HeadlessWindow& w) { w.resize_to(size); });
}

Status HeadlessWindow::set_position(LogicalPosition position) {
  return change("set_position", {{"x", position.x}, {"y", position.y}}, [position](HeadlessWindow& w) {
    double scale = w.state_.scale_factor;
    w.move_to({to_physical_coordinate(position.x, scale), to_physical_coordinate(position.y, scale)});
  });
}

Status HeadlessWindow::set_physical_position(PhysicalPosition position) {
  return change("set_physical_position", {{"x", position.x}, {"y", position.y}},
                [position](HeadlessWindow& w) { w.move_to(position); });
}

Status HeadlessWindow::set_title(std::string title) {
  // The details copy title before the closure moves it away.
  json::Value details = {{"title", title}};
  return change("set_title", std::move(details),
                [title = std::move(title)](HeadlessWindow& w) mutable { w.state_.title = std::move(title); });
}

Status HeadlessWindow::set_opacity(double alpha) {
  // The log keeps alpha as given, while the state is clamped to [0,1]; 1.5 is stored as 1.0.
  return change("set_opacity", {{"alpha", alpha}},
                [alpha](HeadlessWindow& w) { w.state_.opacity = std::clamp(alpha, 0.0, 1.0); });
}

Status HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  return change("set_ignore_cursor_events", {{"ignore", ignore}},
                [ignore](HeadlessWindow& w) { w.state_.ignore_cursor_events = ignore; });
}

Status HeadlessWindow::set_always_on_top(bool on_top) {
  return change("set_always_on_top", {{"on_top", on_top}},
                [on_top](HeadlessWindow& w) { w.state_.always_on_top = on_top; });
}

Status HeadlessWindow::navigate(std::string url) {
  // The details copy url before the closure moves it.
  json::Value details = {{"url", url}};
  return change("navigate", std::move(details),
                [url = std::move(url)](HeadlessWindow& w) mutable { w.state_.url = std::move(url); });
}

Status HeadlessWindow::eval(std::string script) {
  // The details copy script before the closure moves it.
  json::Value details = {{"script", script}};
  // Scripts are appended to the state in order; nothing runs them here.
  return change("eval", std::move(details),
                [script = std::move(script)](HeadlessWindow& w) mutable { w.state_.scripts.push_back(std::move(script)); });
}

// A web view built without developer tools has none to open.
Status HeadlessWindow::open_devtools() {
  // With devtools in the settings this sets devtools_open to true; otherwise it sets it to false.
  return change("open_devtools", json::Value::object(),
                [](HeadlessWindow& w) { w.state_.devtools_open = w.state_.settings.devtools; });
}

// ---- queries ------------------------------------------------------------------

Result<bool> HeadlessWindow::is_visible() {
  return read<bool>("is_visible", [](HeadlessWindow& w) { return w.state_.visible; });
}

Result<bool> HeadlessWindow::is_minimized() {
  return read<bool>("is_minimized", [](HeadlessWindow& w) { return w.state_.minimized; });
}

Result<bool> HeadlessWindow::is_maximized() {
  return read<bool>("is_maximized", [](HeadlessWindow& w) { return w.state_.maximized; });
}

Result<bool> HeadlessWindow::is_focused() {
  return read<bool>("is_focused", [](HeadlessWindow& w) { return w.state_.focused; });
}

// Headless windows have no frame: outer and inner size agree.
Result<PhysicalSize> HeadlessWindow::inner_size() {
  return read<PhysicalSize>("inner_size", [](HeadlessWindow& w) { return w.state_.size; });
}

Result<PhysicalSize> HeadlessWindow::outer_size() {
  return read<PhysicalSize>("outer_size", [](HeadlessWindow& w) { return w.state_.size; });
}

Result<PhysicalPosition> HeadlessWindow::outer_position() {
  return read<PhysicalPosition>("outer_position", [](HeadlessWindow& w) { return w.state_.position; });
}

Result<double> HeadlessWindow::scale_factor() {
  return read<double>("scale_factor", [](HeadlessWindow& w) { return w.state_.scale_factor; });
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
  // Same middle-point rule as center; nullopt when the core is gone or no monitor contains the
  // middle.
  return read<std::optional<Monitor>>("current_monitor", [](HeadlessWindow& w) -> std::optional<Monitor> {
    auto core = w.core_.lock();
    if (!core) return std::nullopt;
    const auto& s = w.state_;
    return core->monitor_at({s.position.x + static_cast<std::int32_t>(s.size.width / 2),
                             s.position.y + static_cast<std::int32_t>(s.size.height / 2)});
  });
}

Result<std::string> HeadlessWindow::url() {
  return read<std::string>("url", [](HeadlessWindow& w) { return w.state_.url; });
}

Result<std::string> HeadlessWindow::title() {
  return read<std::string>("title", [](HeadlessWindow& w) { return w.state_.title; });
}

}  // namespace selka::shell::headless
