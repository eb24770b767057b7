/*
 * Implements a window with no native surface, whose state lives in the in-memory WindowState held
 * in state_. Most request and query methods only read or change that state. Focus, monitor lookup,
 * failure injection and the request log go through the HeadlessCore returned by core(), and that
 * core may be null once the loop has ended. admit runs ahead of each operation: queries can only
 * be failed by the environment, while other operations become JSON log entries handed to the core.
 * Size and position changes go through resize_to and move_to, which filter out unchanged values
 * and post Resized or Moved events.
 */
#include "backends/headless/window.hpp"

#include <algorithm>
#include <cmath>

#include "backends/headless/core.hpp"

namespace selka::backends::headless {

namespace {

// Rounds to the nearest pixel and floors at zero, e.g. 100.4 at scale 1.5 gives 150.6, which
// becomes 151, and -3 becomes 0.
std::uint32_t to_physical(double logical, double scale) {
  double v = std::round(logical * scale);
  return v <= 0 ? 0u : static_cast<std::uint32_t>(v);
}

// Unlike sizes, coordinates keep their sign, e.g. -10.5 at scale 2 gives -21 and 10.25 at scale
// 1.5 gives 15.
std::int32_t to_physical_coordinate(double logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

// Real window managers keep a window within its size limits.
shell::PhysicalSize clamp_size(shell::PhysicalSize size, const shell::WindowSettings& s, double scale) {
  // The limits are logical and are converted with the window's own scale, e.g. a minimum width of
  // 400 at scale 2 becomes 800 physical pixels.
  if (s.min_size) {
    size.width = std::max(size.width, to_physical(s.min_size->width, scale));
    size.height = std::max(size.height, to_physical(s.min_size->height, scale));
  }
  // The maximum is applied after the minimum, so the maximum wins when they conflict: with a
  // minimum of 300, a maximum of 200 and a requested width of 100, the width goes to 300 and then
  // to 200.
  if (s.max_size) {
    size.width = std::min(size.width, to_physical(s.max_size->width, scale));
    size.height = std::min(size.height, to_physical(s.max_size->height, scale));
  }
  return size;
}

}  // namespace

// The base is built from initial.settings before initial is moved into state_, because base
// initialisation runs ahead of member initialisation.
HeadlessWindow::HeadlessWindow(const std::shared_ptr<HeadlessCore>& core, WindowState initial)
    : shell::WindowBase(core, initial.settings), state_(std::move(initial)) {}

// Null once the core is gone, and every caller below checks for that.
std::shared_ptr<HeadlessCore> HeadlessWindow::core() const { return core_as<HeadlessCore>(); }

void HeadlessWindow::destroy_impl() {
  if (auto core = this->core()) core->unfocus_window(*this);
}

Result<shell::WindowBase::Completion> HeadlessWindow::admit(const shell::WindowOp& op) {
  auto core = this->core();
  // Without a core, every operation fails with the loop-ended error before it runs.
  if (!core) return fail(shell::kLoopEndedError);
  // Queries are not logged: only a failure the environment holds for this operation name and
  // window label can reject them.
  if (op.query) {
    if (auto failure = core->environment().failure(op.name, label())) return std::unexpected(*failure);
    return Completion{};
  }
  // A non-query becomes a log entry holding its name, the window label and one field per argument,
  // each written from whichever alternative the argument's variant holds.
  json::Value entry = json::Value::object();
  entry["op"] = op.name;
  entry["window"] = label();
  for (const auto& [key, value] : op.args)
    std::visit([&entry, key](const auto& v) { entry[std::string(key)] = v; }, value);
  // The core decides whether the request succeeds and records it in the log together with any
  // error.
  return core->admit_request(op.name, label(), std::move(entry));
}

// Width and height are halved as unsigned integers, e.g. position (10, 20) with size 801x600 gives
// (410, 320); current_monitor uses this point.
shell::PhysicalPosition HeadlessWindow::middle() const {
  return {state_.position.x + static_cast<std::int32_t>(state_.size.width / 2),
          state_.position.y + static_cast<std::int32_t>(state_.size.height / 2)};
}

void HeadlessWindow::resize_to(shell::PhysicalSize size) {
  // Clamping comes first, so a request that only goes past a limit can end up as no change and
  // post no event.
  size = clamp_size(size, state_.settings, state_.scale_factor);
  if (size.width == state_.size.width && size.height == state_.size.height) return;
  // The size changes even without a core, but the Resized event is only posted when a core exists.
  state_.size = size;
  if (auto core = this->core()) {
    shell::WindowEvent ev = window_event(shell::WindowEventKind::Resized);
    ev.size = size;
    core->post_window_event(self(), std::move(ev));
  }
}

void HeadlessWindow::move_to(shell::PhysicalPosition position) {
  // When the environment says positions are unknown, the move is dropped and the state stays
  // unchanged; without a core the move still applies.
  if (auto core = this->core(); core && !core->environment().positions_known()) return;
  if (position.x == state_.position.x && position.y == state_.position.y) return;
  state_.position = position;
  if (auto core = this->core()) {
    shell::WindowEvent ev = window_event(shell::WindowEventKind::Moved);
    ev.position = position;
    core->post_window_event(self(), std::move(ev));
  }
}

// ---- requests ---------------------------------------------------------------

Status HeadlessWindow::show_impl() {
  state_.visible = true;
  return {};
}

Status HeadlessWindow::hide_impl() {
  state_.visible = false;
  if (auto core = this->core()) core->unfocus_window(*this);
  return {};
}

// A hidden window is shown and focused. A minimized one stays minimized
// (unminimize is a request of its own) and, like one that refuses the
// focus, does not take it.
Status HeadlessWindow::set_focus_impl() {
  // The window becomes visible before the minimized and accept-focus checks, so even a window that
  // does not take the focus is shown.
  state_.visible = true;
  if (state_.minimized || !state_.accept_focus) return {};
  if (auto core = this->core()) core->focus_window(*this);
  return {};
}

Status HeadlessWindow::unminimize_impl() {
  state_.minimized = false;
  return {};
}

Status HeadlessWindow::minimize_impl() {
  state_.minimized = true;
  // A minimized window gives up the focus.
  if (auto core = this->core()) core->unfocus_window(*this);
  return {};
}

Status HeadlessWindow::set_size_impl(shell::LogicalSize size) {
  const double scale = state_.scale_factor;
  // Converted with the current scale and then clamped, e.g. 400x300 at scale 1.5 asks for 600x450.
  resize_to({to_physical(size.width, scale), to_physical(size.height, scale)});
  return {};
}

Status HeadlessWindow::set_physical_size_impl(shell::PhysicalSize size) {
  resize_to(size);
  return {};
}

Status HeadlessWindow::set_position_impl(shell::LogicalPosition position) {
  const double scale = state_.scale_factor;
  // Each coordinate is rounded on its own, and the move is still subject to the positions-known
  // check in move_to.
  move_to({to_physical_coordinate(position.x, scale), to_physical_coordinate(position.y, scale)});
  return {};
}

Status HeadlessWindow::set_physical_position_impl(shell::PhysicalPosition position) {
  move_to(position);
  return {};
}

Status HeadlessWindow::set_title_impl(std::string title) {
  state_.title = std::move(title);
  return {};
}

Status HeadlessWindow::set_opacity_impl(double alpha) {
  state_.opacity = alpha;
  return {};
}

Status HeadlessWindow::set_ignore_cursor_events_impl(bool ignore) {
  state_.ignore_cursor_events = ignore;
  return {};
}

Status HeadlessWindow::set_always_on_top_impl(bool on_top) {
  state_.always_on_top = on_top;
  return {};
}

// Shown, raised, and the focus stays where it was.
Status HeadlessWindow::order_front_impl() {
  // Unlike set_focus and present, this asks the core for nothing, so the focused window does not
  // change.
  state_.visible = true;
  return {};
}

// Shown, restored and focused (unless it refuses the focus), as a window
// manager does with a proof: the request's log entry holds the proof.
Status HeadlessWindow::present_impl(const shell::ActionProof&) {
  state_.visible = true;
  state_.minimized = false;
  // The window is shown and unminimized even when it refuses the focus.
  if (!state_.accept_focus) return {};
  if (auto core = this->core()) core->focus_window(*this);
  return {};
}

Status HeadlessWindow::set_accept_focus_impl(bool accept) {
  state_.accept_focus = accept;
  // Turning acceptance off drops a focus the window already holds, while turning it on does not
  // take the focus.
  if (!accept)
    if (auto core = this->core()) core->unfocus_window(*this);
  return {};
}

Status HeadlessWindow::navigate_impl(std::string url) {
  state_.url = std::move(url);
  return {};
}

Status HeadlessWindow::eval_impl(std::string script) {
  // Scripts are only appended to a list in the order they arrive.
  state_.scripts.push_back(std::move(script));
  return {};
}

Status HeadlessWindow::open_devtools_impl() {
  state_.devtools_open = true;
  return {};
}

Status HeadlessWindow::toggle_devtools_impl() {
  state_.devtools_open = !state_.devtools_open;
  return {};
}

Status HeadlessWindow::toggle_maximize_impl() {
  state_.maximized = !state_.maximized;
  return {};
}

// The pointer's drag is the system side's to play.
Status HeadlessWindow::start_dragging_impl() { return {}; }

// ---- queries ------------------------------------------------------------------

Result<bool> HeadlessWindow::is_visible_impl() { return state_.visible; }
Result<bool> HeadlessWindow::is_minimized_impl() { return state_.minimized; }
Result<bool> HeadlessWindow::is_maximized_impl() { return state_.maximized; }
Result<bool> HeadlessWindow::is_focused_impl() { return state_.focused; }
// Headless windows have no frame: outer and inner size agree.
Result<shell::PhysicalSize> HeadlessWindow::inner_size_impl() { return state_.size; }
// Outer and inner sizes are the same stored value.
Result<shell::PhysicalSize> HeadlessWindow::outer_size_impl() { return state_.size; }
Result<shell::PhysicalPosition> HeadlessWindow::outer_position_impl() { return state_.position; }
Result<double> HeadlessWindow::scale_factor_impl() { return state_.scale_factor; }

Result<std::optional<shell::Monitor>> HeadlessWindow::current_monitor_impl() {
  auto core = this->core();
  // A missing core gives no monitor rather than an error.
  if (!core) return std::optional<shell::Monitor>{};
  return core->monitor_at(middle());
}

Result<std::string> HeadlessWindow::url_impl() { return state_.url; }
Result<std::string> HeadlessWindow::title_impl() { return state_.title; }

// Headless windows have no frame: the client area starts at the position.
Result<shell::WindowTraits> HeadlessWindow::traits_impl() {
  shell::WindowTraits t;
  t.decorated = state_.settings.decorations;
  t.closable = state_.settings.closable;
  t.always_on_top = state_.always_on_top;
  t.inner_position = state_.position;
  // position_known keeps its default when the core is gone.
  if (auto core = this->core()) t.position_known = core->environment().positions_known();
  return t;
}

// The web view fills its window.
Result<shell::Rect> HeadlessWindow::webview_bounds_impl() { return shell::Rect{{0, 0}, state_.size}; }

}  // namespace selka::backends::headless
