// The window rules every backend shares: each request and query passes one
// admission step on the calling thread, then runs on the main thread (inline
// there; requests from other threads queued and not awaited, queries waited
// for), and refuses with the loop-ended or window-gone text. A backend
// supplies its main-thread primitives and one *_impl hook per operation,
// which runs on the main thread while the window exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace selka::shell {

enum class WindowOpKind {
  Show, Hide, SetFocus, Unminimize, Minimize, Close, Center, SetSize, SetPhysicalSize, SetPosition,
  SetPhysicalPosition, SetTitle, SetOpacity, SetIgnoreCursorEvents, SetAlwaysOnTop, OrderFront, SetAcceptFocus, Navigate, Eval, OpenDevtools,
  IsVisible, IsMinimized, IsMaximized, IsFocused, InnerSize, OuterSize, OuterPosition, ScaleFactor,
  CurrentMonitor, Url, Title,
};

using WindowOpArg = std::variant<bool, std::int64_t, double, std::string>;

// One operation as the admission step sees it: its name as logs write it
// ("show", "set_size", ...), whether it is a query, and a request's
// arguments in order.
struct WindowOp {
  WindowOpKind kind;
  std::string_view name;
  bool query = false;
  std::vector<std::pair<std::string_view, WindowOpArg>> args{};
};

// The refusals of the admission checks every window makes.
inline constexpr std::string_view kInvalidSizeError = "invalid window size";
inline constexpr std::string_view kOpacityRangeError = "opacity must lie between 0 and 1";
// "invalid URL: <url>"; developer tools turned off in the window's settings:
std::string invalid_url_error(std::string_view url);
std::string devtools_off_error(std::string_view label);

class CoreBase;

// A backend's window: the state every backend keeps and its hooks. Its
// operations are ShellWindow's; the rules they share live in window_base.cpp.
class WindowBase : public std::enable_shared_from_this<WindowBase> {
 public:
  // devtools: whether the window's web view has developer tools.
  WindowBase(std::string label, bool devtools) : label_(std::move(label)), devtools_(devtools) {}
  virtual ~WindowBase() = default;

  const std::string& label() const { return label_; }
  // The backend's native window (GtkWindow* on GTK, nullptr headless).
  virtual void* native_handle() const { return nullptr; }

  // Whether the native window has gone; any thread.
  bool gone() const { return gone_.load(); }

 protected:
  // The core's shared rules (the menu's own items, the window state) use the
  // hooks directly, on the main thread.
  friend class CoreBase;
  // The operations pass the admission step and run the hooks.
  friend class ShellWindow;

  // Main thread, when the native window goes: later operations are refused
  // with kWindowGoneError.
  void mark_gone() { gone_ = true; }

  template <class Derived>
  std::shared_ptr<Derived> self_as() {
    return std::static_pointer_cast<Derived>(shared_from_this());
  }

  // The application's main thread; nullptr once the application is gone.
  virtual std::shared_ptr<MainThread> main_thread() const = 0;

  // Hears on the main thread how an admitted request went.
  using Completion = std::move_only_function<void(const Status&)>;
  // The backend's admission step, on the calling thread, before the hand-off
  // and after the shared checks (a size above 0, an opacity from 0 to 1, a
  // valid URL, developer tools the window has): an error refuses the
  // operation with its text; an admitted request may leave a completion. By
  // default everything is admitted.
  virtual Result<Completion> admit(const WindowOp& op);

  // Main thread, the window present.
  virtual Status show_impl() = 0;
  virtual Status hide_impl() = 0;
  virtual Status set_focus_impl() = 0;
  virtual Status unminimize_impl() = 0;
  virtual Status minimize_impl() = 0;
  virtual Status close_impl() = 0;
  virtual Status center_impl() = 0;
  virtual Status set_size_impl(LogicalSize size) = 0;
  virtual Status set_physical_size_impl(PhysicalSize size) = 0;
  virtual Status set_position_impl(LogicalPosition position) = 0;
  virtual Status set_physical_position_impl(PhysicalPosition position) = 0;
  virtual Status set_title_impl(std::string title) = 0;
  virtual Status set_opacity_impl(double alpha) = 0;
  virtual Status set_ignore_cursor_events_impl(bool ignore) = 0;
  virtual Status set_always_on_top_impl(bool on_top) = 0;
  virtual Status order_front_impl() = 0;
  virtual Status set_accept_focus_impl(bool accept) = 0;
  virtual Status navigate_impl(std::string url) = 0;
  virtual Status eval_impl(std::string script) = 0;
  virtual Status open_devtools_impl() = 0;
  virtual Result<bool> is_visible_impl() = 0;
  virtual Result<bool> is_minimized_impl() = 0;
  virtual Result<bool> is_maximized_impl() = 0;
  virtual Result<bool> is_focused_impl() = 0;
  virtual Result<PhysicalSize> inner_size_impl() = 0;
  virtual Result<PhysicalSize> outer_size_impl() = 0;
  virtual Result<PhysicalPosition> outer_position_impl() = 0;
  virtual Result<double> scale_factor_impl() = 0;
  virtual Result<std::optional<Monitor>> current_monitor_impl() = 0;
  virtual Result<std::string> url_impl() = 0;
  virtual Result<std::string> title_impl() = 0;

 private:
  Status request(WindowOp op, std::move_only_function<Status(WindowBase&)> run);
  template <class T>
  Result<T> query(WindowOpKind kind, std::string_view name, std::move_only_function<Result<T>(WindowBase&)> run);

  std::string label_;
  const bool devtools_;
  std::atomic<bool> gone_{false};
};

}  // namespace selka::shell
