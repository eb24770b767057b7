// The window rules every backend shares: each request and query passes one
// admission step on the calling thread, then runs on the main thread (inline
// there; requests from other threads queued and not awaited, queries waited
// for), and refuses with the loop-ended or window-gone text. Closing and
// centring are written here once; a backend supplies one *_impl hook per
// other operation, which runs on the main thread while the window exists,
// and the native window's end (destroy_impl).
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
  SetPhysicalPosition, SetTitle, SetOpacity, SetIgnoreCursorEvents, SetAlwaysOnTop, OrderFront, Present, SetAcceptFocus, Navigate, Eval, OpenDevtools,
  ToggleDevtools, ToggleMaximize, StartDragging,
  IsVisible, IsMinimized, IsMaximized, IsFocused, InnerSize, OuterSize, OuterPosition, ScaleFactor,
  CurrentMonitor, Url, Title, Traits, WebviewBounds,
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
inline constexpr std::string_view kNoMonitorError = "no monitor to centre the window on";
// "invalid URL: <url>"; developer tools turned off in the window's settings;
// a window whose settings let it be neither resized nor maximized:
std::string invalid_url_error(std::string_view url);
std::string devtools_off_error(std::string_view label);
std::string cannot_maximize_error(std::string_view label);

class CoreBase;

// A backend's window: the state every backend keeps and its hooks. Its
// operations are ShellWindow's; the rules they share live in window_base.cpp.
class WindowBase : public std::enable_shared_from_this<WindowBase> {
 public:
  WindowBase(std::weak_ptr<CoreBase> core, WindowSettings settings)
      : core_(std::move(core)), settings_(std::move(settings)) {}
  virtual ~WindowBase() = default;

  const std::string& label() const { return settings_.label; }
  // As the window was created (the address resolved).
  const WindowSettings& settings() const { return settings_; }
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

  template <class Derived>
  std::shared_ptr<Derived> self_as() {
    return std::static_pointer_cast<Derived>(shared_from_this());
  }
  // The backend's core; nullptr once the application is gone.
  template <class Core>
  std::shared_ptr<Core> core_as() const {
    return std::static_pointer_cast<Core>(core_.lock());
  }

  // Hears on the main thread how an admitted request went.
  using Completion = std::move_only_function<void(const Status&)>;
  // The backend's admission step, on the calling thread, before the hand-off
  // and after the shared checks (a size above 0, an opacity from 0 to 1, a
  // valid URL, developer tools the window has, a window that may be
  // maximized): an error refuses the operation with its text; an admitted
  // request may leave a completion. By default everything is admitted.
  virtual Result<Completion> admit(const WindowOp& op);

  // Main thread, once: takes the native window down. The core then counts
  // the window gone (CoreBase::window_gone), if the backend has not
  // reported it already.
  virtual void destroy_impl() = 0;

  // Main thread, the window present.
  virtual Status show_impl() = 0;
  virtual Status hide_impl() = 0;
  virtual Status set_focus_impl() = 0;
  virtual Status unminimize_impl() = 0;
  virtual Status minimize_impl() = 0;
  virtual Status set_size_impl(LogicalSize size) = 0;
  virtual Status set_physical_size_impl(PhysicalSize size) = 0;
  virtual Status set_position_impl(LogicalPosition position) = 0;
  virtual Status set_physical_position_impl(PhysicalPosition position) = 0;
  virtual Status set_title_impl(std::string title) = 0;
  virtual Status set_opacity_impl(double alpha) = 0;
  virtual Status set_ignore_cursor_events_impl(bool ignore) = 0;
  virtual Status set_always_on_top_impl(bool on_top) = 0;
  virtual Status order_front_impl() = 0;
  virtual Status present_impl(const ActionProof& proof) = 0;
  virtual Status set_accept_focus_impl(bool accept) = 0;
  virtual Status navigate_impl(std::string url) = 0;
  virtual Status eval_impl(std::string script) = 0;
  virtual Status open_devtools_impl() = 0;
  virtual Status toggle_devtools_impl() = 0;
  virtual Status toggle_maximize_impl() = 0;
  virtual Status start_dragging_impl() = 0;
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
  // The traits the window's settings do not fix (resizable, maximizable and
  // minimizable are filled in from them).
  virtual Result<WindowTraits> traits_impl() = 0;
  virtual Result<Rect> webview_bounds_impl() = 0;

 private:
  // Main thread, when the native window has gone: later operations are
  // refused with kWindowGoneError.
  void mark_gone() { gone_ = true; }

  Status request(WindowOp op, std::move_only_function<Status(WindowBase&)> run);
  template <class T>
  Result<T> query(WindowOpKind kind, std::string_view name, std::move_only_function<Result<T>(WindowBase&)> run);

  std::weak_ptr<CoreBase> core_;
  const WindowSettings settings_;
  std::atomic<bool> gone_{false};
  bool ending_ = false;  // main thread: the native window is being taken down
};

}  // namespace selka::shell
