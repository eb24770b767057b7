/*
 * Routes every ShellWindow operation through WindowBase: actions through request and reads through
 * query. request refuses when the core is gone, when the loop has ended off the main thread, when
 * the window is gone, when check_window_op rejects the arguments, or when admit refuses. Otherwise
 * it hands request_on_main a closure that checks gone again, runs the backend hook and passes the
 * status to the completion admit returned. query checks only the core and admit before
 * query_on_main. Each operation carries its kind, its name and its named arguments, which the
 * checks read.
 */
#include "shell/window_base.hpp"

#include <type_traits>

#include "shell/core_base.hpp"
#include "util/url.hpp"

namespace selka::shell {

std::string invalid_url_error(std::string_view url) { return "invalid URL: " + std::string(url); }

std::string devtools_off_error(std::string_view label) {
  return "developer tools are off for the window `" + std::string(label) + "`";
}

std::string cannot_maximize_error(std::string_view label) {
  return "the window `" + std::string(label) + "` cannot be maximized";
}

namespace {

// Reads argument i as a double: arithmetic alternatives are widened, and anything else reads 0.0,
// which fails the size check. at throws when the argument is missing.
double window_op_number(const WindowOp& op, std::size_t i) {
  return std::visit([](const auto& v) -> double {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(v)>>) return static_cast<double>(v);
    else return 0.0;
  }, op.args.at(i).second);
}

// What no backend can carry out is refused before anything else sees it.
Status check_window_op(const WindowOp& op, const WindowSettings& settings) {
  switch (op.kind) {
    case WindowOpKind::SetSize:
    case WindowOpKind::SetPhysicalSize:
      // The negated form also refuses NaN. For example, 800 by 0 is refused and 800 by 600 passes.
      if (!(window_op_number(op, 0) > 0 && window_op_number(op, 1) > 0)) return fail(kInvalidSizeError);
      break;
    case WindowOpKind::SetOpacity: {
      const double alpha = window_op_number(op, 0);
      // NaN fails both comparisons and is refused. The bounds are inclusive: 0 and 1 pass, 1.5 is
      // refused.
      if (!(alpha >= 0.0 && alpha <= 1.0)) return fail(kOpacityRangeError);
      break;
    }
    case WindowOpKind::Navigate: {
      // The first argument is read as a string; std::get throws if it holds another type.
      const auto& url = std::get<std::string>(op.args.at(0).second);
      if (!util::Url::parse(url)) return std::unexpected(invalid_url_error(url));
      break;
    }
    case WindowOpKind::OpenDevtools:
    case WindowOpKind::ToggleDevtools:
      if (!settings.devtools) return std::unexpected(devtools_off_error(settings.label));
      break;
    // As the window manager is told: a window the user cannot resize cannot
    // be maximized either.
    case WindowOpKind::ToggleMaximize:
      if (!settings.resizable || !settings.maximizable) return std::unexpected(cannot_maximize_error(settings.label));
      break;
    default:
      break;
  }
  return {};
}

}  // namespace

// The base admission accepts every operation and returns an empty completion, so request has
// nothing to call afterwards.
Result<WindowBase::Completion> WindowBase::admit(const WindowOp&) { return Completion{}; }

Status WindowBase::request(WindowOp op, std::move_only_function<Status(WindowBase&)> run) {
  auto core = core_.lock();
  // An expired core gets the same text pages receive once the loop has ended.
  if (!core) return fail(kLoopEndedError);
  MainThread& main = core->event_loop();
  // After the loop ends, only the main thread itself may still go on.
  if (main.loop_ended() && !main.is_main_thread()) return fail(kLoopEndedError);
  // A window already gone refuses at once, from any thread.
  if (gone()) return fail(kWindowGoneError);
  // Argument checks run before admit, so a refused operation never reaches admission.
  if (auto checked = check_window_op(op, settings_); !checked) return checked;
  auto admitted = admit(op);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // shared_from_this keeps the window object alive until the closure runs. gone is checked again
  // because the window can end between queueing and running. The completion receives the status in
  // both cases.
  return request_on_main(main, [self = shared_from_this(), run = std::move(run),
                                done = std::move(*admitted)]() mutable -> Status {
    Status status = self->gone() ? fail(kWindowGoneError) : run(*self);
    if (done) done(status);
    return status;
  });
}

template <class T>
Result<T> WindowBase::query(WindowOpKind kind, std::string_view name,
                            std::move_only_function<Result<T>(WindowBase&)> run) {
  auto core = core_.lock();
  if (!core) return fail(kLoopEndedError);
  // Queries skip the argument checks and the loop-ended check that requests make.
  if (auto admitted = admit(WindowOp{kind, name, true}); !admitted) return std::unexpected(std::move(admitted.error()));
  return query_on_main<T>(core->event_loop(), [self = shared_from_this(), run = std::move(run)]() mutable -> Result<T> {
    if (self->gone()) return fail(kWindowGoneError);
    return run(*self);
  });
}

// ---- the handle's operations ------------------------------------------------

const std::string& ShellWindow::label() const { return impl_->label(); }

// Unlike the operations below, label and native_handle call the implementation directly: no
// admission and no thread hop.
void* ShellWindow::native_handle() const { return impl_->native_handle(); }

// ---- requests ---------------------------------------------------------------

Status ShellWindow::show() const {
  // Each request pairs an operation record, which the checks and admit read, with the backend hook
  // that the main thread runs.
  return impl_->request({WindowOpKind::Show, "show"}, [](WindowBase& w) { return w.show_impl(); });
}

Status ShellWindow::hide() const {
  return impl_->request({WindowOpKind::Hide, "hide"}, [](WindowBase& w) { return w.hide_impl(); });
}

Status ShellWindow::set_focus() const {
  return impl_->request({WindowOpKind::SetFocus, "set_focus"}, [](WindowBase& w) { return w.set_focus_impl(); });
}

Status ShellWindow::unminimize() const {
  return impl_->request({WindowOpKind::Unminimize, "unminimize"}, [](WindowBase& w) { return w.unminimize_impl(); });
}

Status ShellWindow::minimize() const {
  return impl_->request({WindowOpKind::Minimize, "minimize"}, [](WindowBase& w) { return w.minimize_impl(); });
}

// The close runs when its turn comes: the program hears the request, and
// the window ends unless the program keeps it.
Status ShellWindow::close() const {
  // The hook only asks the core to start the close, so it reports success even when the program
  // later keeps the window. If the core is gone, nothing is asked and it still succeeds.
  return impl_->request({WindowOpKind::Close, "close"}, [](WindowBase& w) -> Status {
    if (auto core = w.core_.lock()) core->request_close(w);
    return {};
  });
}

// The window's outer rectangle in the middle of the work area of the monitor
// it is on. A screen without a monitor (every output switched off) has no
// middle: the window stays where it is, and the caller hears why.
Status ShellWindow::center() const {
  return impl_->request({WindowOpKind::Center, "center"}, [](WindowBase& w) -> Status {
    // Errors from the monitor and size reads pass through unchanged.
    auto monitor = w.current_monitor_impl();
    if (!monitor) return std::unexpected(monitor.error());
    if (!*monitor) return fail(kNoMonitorError);
    auto size = w.outer_size_impl();
    if (!size) return std::unexpected(size.error());
    const Rect& area = (*monitor)->work_area;
    // The arithmetic runs in 64 bits, so a window larger than the area gets a negative offset
    // instead of wrapping. For example, a 1920-wide area at 0 and an 800-wide window give 560,
    // while a 2000-wide window gives -40.
    auto middle = [](std::int32_t start, std::uint32_t room, std::uint32_t length) {
      return static_cast<std::int32_t>(start + (static_cast<std::int64_t>(room) - static_cast<std::int64_t>(length)) / 2);
    };
    return w.set_physical_position_impl(
        {middle(area.position.x, area.size.width, size->width), middle(area.position.y, area.size.height, size->height)});
  });
}

Status ShellWindow::set_size(LogicalSize size) const {
  // Logical sizes travel as doubles and physical ones as int64, and window_op_number reads both
  // for the size check.
  return impl_->request({WindowOpKind::SetSize, "set_size", false, {{"width", size.width}, {"height", size.height}}},
                 [size](WindowBase& w) { return w.set_size_impl(size); });
}

Status ShellWindow::set_physical_size(PhysicalSize size) const {
  return impl_->request({WindowOpKind::SetPhysicalSize, "set_physical_size", false,
                  {{"width", std::int64_t{size.width}}, {"height", std::int64_t{size.height}}}},
                 [size](WindowBase& w) { return w.set_physical_size_impl(size); });
}

Status ShellWindow::set_position(LogicalPosition position) const {
  return impl_->request({WindowOpKind::SetPosition, "set_position", false, {{"x", position.x}, {"y", position.y}}},
                 [position](WindowBase& w) { return w.set_position_impl(position); });
}

Status ShellWindow::set_physical_position(PhysicalPosition position) const {
  return impl_->request({WindowOpKind::SetPhysicalPosition, "set_physical_position", false,
                  {{"x", std::int64_t{position.x}}, {"y", std::int64_t{position.y}}}},
                 [position](WindowBase& w) { return w.set_physical_position_impl(position); });
}

Status ShellWindow::set_title(std::string title) const {
  // The operation takes its copy before the closure takes the text.
  WindowOp op{WindowOpKind::SetTitle, "set_title", false, {{"title", title}}};
  return impl_->request(std::move(op),
                 [title = std::move(title)](WindowBase& w) mutable { return w.set_title_impl(std::move(title)); });
}

Status ShellWindow::set_opacity(double alpha) const {
  return impl_->request({WindowOpKind::SetOpacity, "set_opacity", false, {{"alpha", alpha}}},
                 [alpha](WindowBase& w) { return w.set_opacity_impl(alpha); });
}

Status ShellWindow::set_ignore_cursor_events(bool ignore) const {
  return impl_->request({WindowOpKind::SetIgnoreCursorEvents, "set_ignore_cursor_events", false, {{"ignore", ignore}}},
                 [ignore](WindowBase& w) { return w.set_ignore_cursor_events_impl(ignore); });
}

Status ShellWindow::set_always_on_top(bool on_top) const {
  return impl_->request({WindowOpKind::SetAlwaysOnTop, "set_always_on_top", false, {{"on_top", on_top}}},
                 [on_top](WindowBase& w) { return w.set_always_on_top_impl(on_top); });
}

Status ShellWindow::order_front() const {
  return impl_->request({WindowOpKind::OrderFront, "order_front"}, [](WindowBase& w) { return w.order_front_impl(); });
}

// The request names only what the proof holds.
Status ShellWindow::present(ActionProof proof) const {
  // Empty texts and a zero time are left out, so the record lists only the parts the proof holds.
  WindowOp op{WindowOpKind::Present, "present"};
  if (!proof.startup_id.empty()) op.args.emplace_back("startup_id", proof.startup_id);
  if (!proof.activation_token.empty()) op.args.emplace_back("activation_token", proof.activation_token);
  if (proof.timestamp != 0) op.args.emplace_back("timestamp", std::int64_t{proof.timestamp});
  // The proof is moved into the closure only after the record has copied its texts.
  return impl_->request(std::move(op), [proof = std::move(proof)](WindowBase& w) { return w.present_impl(proof); });
}

Status ShellWindow::set_accept_focus(bool accept) const {
  return impl_->request({WindowOpKind::SetAcceptFocus, "set_accept_focus", false, {{"accept", accept}}},
                 [accept](WindowBase& w) { return w.set_accept_focus_impl(accept); });
}

Status ShellWindow::navigate(std::string url) const {
  // The operation takes its copy before the closure takes the text.
  WindowOp op{WindowOpKind::Navigate, "navigate", false, {{"url", url}}};
  return impl_->request(std::move(op),
                 [url = std::move(url)](WindowBase& w) mutable { return w.navigate_impl(std::move(url)); });
}

Status ShellWindow::eval(std::string script) const {
  // The operation takes its copy before the closure takes the text.
  WindowOp op{WindowOpKind::Eval, "eval", false, {{"script", script}}};
  return impl_->request(std::move(op),
                 [script = std::move(script)](WindowBase& w) mutable { return w.eval_impl(std::move(script)); });
}

Status ShellWindow::open_devtools() const {
  return impl_->request({WindowOpKind::OpenDevtools, "open_devtools"}, [](WindowBase& w) { return w.open_devtools_impl(); });
}

Status ShellWindow::toggle_devtools() const {
  return impl_->request({WindowOpKind::ToggleDevtools, "toggle_devtools"},
                        [](WindowBase& w) { return w.toggle_devtools_impl(); });
}

Status ShellWindow::toggle_maximize() const {
  return impl_->request({WindowOpKind::ToggleMaximize, "toggle_maximize"},
                        [](WindowBase& w) { return w.toggle_maximize_impl(); });
}

Status ShellWindow::start_dragging() const {
  return impl_->request({WindowOpKind::StartDragging, "start_dragging"},
                        [](WindowBase& w) { return w.start_dragging_impl(); });
}

// ---- queries ------------------------------------------------------------------

Result<bool> ShellWindow::is_visible() const {
  // A query runs its hook on the main thread and the caller waits for the result.
  return impl_->query<bool>(WindowOpKind::IsVisible, "is_visible", [](WindowBase& w) { return w.is_visible_impl(); });
}

Result<bool> ShellWindow::is_minimized() const {
  return impl_->query<bool>(WindowOpKind::IsMinimized, "is_minimized", [](WindowBase& w) { return w.is_minimized_impl(); });
}

Result<bool> ShellWindow::is_maximized() const {
  return impl_->query<bool>(WindowOpKind::IsMaximized, "is_maximized", [](WindowBase& w) { return w.is_maximized_impl(); });
}

Result<bool> ShellWindow::is_focused() const {
  return impl_->query<bool>(WindowOpKind::IsFocused, "is_focused", [](WindowBase& w) { return w.is_focused_impl(); });
}

Result<PhysicalSize> ShellWindow::inner_size() const {
  return impl_->query<PhysicalSize>(WindowOpKind::InnerSize, "inner_size", [](WindowBase& w) { return w.inner_size_impl(); });
}

Result<PhysicalSize> ShellWindow::outer_size() const {
  return impl_->query<PhysicalSize>(WindowOpKind::OuterSize, "outer_size", [](WindowBase& w) { return w.outer_size_impl(); });
}

Result<PhysicalPosition> ShellWindow::outer_position() const {
  return impl_->query<PhysicalPosition>(WindowOpKind::OuterPosition, "outer_position",
                                 [](WindowBase& w) { return w.outer_position_impl(); });
}

Result<double> ShellWindow::scale_factor() const {
  return impl_->query<double>(WindowOpKind::ScaleFactor, "scale_factor", [](WindowBase& w) { return w.scale_factor_impl(); });
}

Result<std::optional<Monitor>> ShellWindow::current_monitor() const {
  return impl_->query<std::optional<Monitor>>(WindowOpKind::CurrentMonitor, "current_monitor",
                                       [](WindowBase& w) { return w.current_monitor_impl(); });
}

Result<std::string> ShellWindow::url() const {
  return impl_->query<std::string>(WindowOpKind::Url, "url", [](WindowBase& w) { return w.url_impl(); });
}

Result<std::string> ShellWindow::title() const {
  return impl_->query<std::string>(WindowOpKind::Title, "title", [](WindowBase& w) { return w.title_impl(); });
}

Result<WindowTraits> ShellWindow::traits() const {
  // Resizable, maximizable and minimizable come from the creation settings and override what the
  // backend reports. maximizable is false when the window is not resizable, matching
  // toggle_maximize's refusal; for example, resizable false with maximizable true reads
  // maximizable false.
  return impl_->query<WindowTraits>(WindowOpKind::Traits, "window_traits", [](WindowBase& w) -> Result<WindowTraits> {
    auto traits = w.traits_impl();
    // A backend error is returned unchanged.
    if (!traits) return traits;
    const WindowSettings& s = w.settings_;
    traits->resizable = s.resizable;
    traits->maximizable = s.maximizable && s.resizable;
    traits->minimizable = s.minimizable;
    return traits;
  });
}

Result<Rect> ShellWindow::webview_bounds() const {
  return impl_->query<Rect>(WindowOpKind::WebviewBounds, "webview_bounds", [](WindowBase& w) { return w.webview_bounds_impl(); });
}

}  // namespace selka::shell
