// The window shell as every feature sees it. Two backends implement it: the
// headless one (tests, selka-harness) and the GTK/WebKitGTK one (the app).
// Nothing here includes JSON, Asio or GTK headers: payloads cross the seam as
// serialized JSON text, so this header stays cheap to include everywhere.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace selka::shell {

// The text every request gets once the event loop has ended.
inline constexpr std::string_view kLoopEndedError =
    "runtime error: failed to send message to the webview";

struct LogicalSize { double width = 0, height = 0; };
struct PhysicalSize { std::uint32_t width = 0, height = 0; };
struct LogicalPosition { double x = 0, y = 0; };
struct PhysicalPosition { std::int32_t x = 0, y = 0; };
struct Rect { PhysicalPosition position; PhysicalSize size; };

struct Monitor {
  std::string name;
  Rect frame;       // physical pixels
  Rect work_area;   // physical pixels, without panels/docks
  double scale_factor = 1.0;
};

// Whether the physical point lies in the rectangle (left and top edges in,
// right and bottom edges out). An empty rectangle holds no point.
bool rect_contains(const Rect& rect, double x, double y);

enum class ActivationPolicy { Regular, Accessory, Prohibited };

// What the desktop hands over with a request to bring the program forward,
// as proof that the request comes from an action of the user: the
// launcher's startup id (X11's DESKTOP_STARTUP_ID, which holds the time of
// the click), its activation token (Wayland's XDG_ACTIVATION_TOKEN), or the
// time of the action (X server time, as the desktop's search gives it). A
// window manager that keeps windows from taking the focus unasked (GNOME's)
// brings a window forward with a proof newer than the user's last action
// elsewhere, and without one only marks it as asking for attention. Empty
// texts and a time of 0 prove nothing.
struct ActionProof {
  std::string startup_id;
  std::string activation_token;
  std::uint32_t timestamp = 0;
  bool operator==(const ActionProof&) const = default;
};

// Everything a window is created with. Later features extend this as their
// windows need more; defaults match an ordinary decorated, visible window.
struct WindowSettings {
  std::string label;
  // Absolute URL (https://..., selka-offline://...); empty means the
  // application address, the configured main URL.
  std::string url;
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;
  bool visible = true;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool focused = true;
  bool shadow = true;
  // A click on the window while the application is inactive also reaches
  // the page. X11 delivers that first click anyway; the headless shell
  // records the setting.
  bool accept_first_mouse = false;
  std::string user_agent;  // empty: the engine's own
  bool devtools = true;
};

// The window theme as pages name it.
enum class Theme { Light, Dark };

// What the window's other operations do not say about it.
struct WindowTraits {
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  Theme theme = Theme::Light;
  PhysicalPosition inner_position;  // the client area's top-left corner on screen
  // Whether the program can learn where the window is on the screen: not on
  // Wayland, where only the compositor places windows and knows their places
  // (the positions then read 0,0).
  bool position_known = true;
};

class WindowBase;

// A web-view window found by label: a cheap, copyable handle. Requests from a
// non-main thread are queued and not awaited; queries wait for the main
// thread's answer; on the main thread both run inline. Every operation passes
// the window's one admission step (window_base.cpp) before its backend hook.
class ShellWindow {
 public:
  ShellWindow() = default;
  explicit ShellWindow(std::shared_ptr<WindowBase> impl) : impl_(std::move(impl)) {}
  const std::string& label() const;
  Status show() const;
  Status hide() const;
  Status set_focus() const;
  Status unminimize() const;
  Status minimize() const;
  Status close() const;
  Status center() const;
  Status set_size(LogicalSize size) const;
  Status set_physical_size(PhysicalSize size) const;
  Status set_position(LogicalPosition position) const;
  Status set_physical_position(PhysicalPosition position) const;
  Status set_title(std::string title) const;
  Status set_opacity(double alpha) const;
  Status set_ignore_cursor_events(bool ignore) const;
  Status set_always_on_top(bool on_top) const;
  // Shows the window above the others without giving it the focus.
  Status order_front() const;
  // Brings the window forward as the desktop asks for it: shown, restored
  // when minimized and focused, with the proof the request came with. A
  // launcher's startup sequence named in the proof ends once the window
  // shows.
  Status present(ActionProof proof) const;
  // Whether the window may take the keyboard focus (clicks and the window
  // manager's focus moves alike).
  Status set_accept_focus(bool accept) const;
  Status navigate(std::string url) const;
  Status eval(std::string script) const;
  Status open_devtools() const;
  // Opens the developer tools, or closes them when they are open.
  Status toggle_devtools() const;
  // Maximizes the window, or restores it when it is maximized.
  Status toggle_maximize() const;
  // The window manager moves the window with the pointer.
  Status start_dragging() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<bool> is_focused() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;
  Result<double> scale_factor() const;
  Result<std::optional<Monitor>> current_monitor() const;
  Result<std::string> url() const;
  Result<std::string> title() const;
  Result<WindowTraits> traits() const;
  // The web view's rectangle inside its window, physical pixels.
  Result<Rect> webview_bounds() const;
  // The backend's native window (GtkWindow* on GTK, nullptr headless).
  void* native_handle() const;
  explicit operator bool() const { return impl_ != nullptr; }
  WindowBase* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<WindowBase> impl_;
};

// The one-shot answer route of a page call. Copies share one route; the first
// resolve or reject wins, later ones are ignored.
class Reply {
 public:
  // ok=true: payload is the JSON text of the result; ok=false: the JSON text
  // of the rejection value (for our errors, a JSON string).
  using Sink = std::function<void(bool ok, std::string payload_json)>;
  Reply() = default;
  explicit Reply(Sink sink);
  void resolve_json(std::string json_text) const;
  // Rejects with the error text, sent to the page as a JSON string.
  void reject(std::string_view error_text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ShellHandle;

// One page call, as the shell hands it to the permission check and then to
// dispatch_command. Window, web view and origin come from the shell, never
// from the page's arguments.
struct CommandCall {
  std::string command;
  // Exactly one of the two is set: JSON arguments (parsed strictly, duplicate
  // keys kept so that record readers can report them) or a raw byte body.
  std::shared_ptr<const nlohmann::ordered_json> args;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::string window_label;
  std::string webview_label;
  std::string origin;  // the calling frame's origin as the engine reports it
  Reply reply;
  std::shared_ptr<class ShellCore> app;  // the owning application
  ShellHandle handle() const;
};

// Objects stored once per application and fetched by type.
class StateRegistry {
 public:
  // Registers a T unless one is there already, and answers the T registered
  // (compare it with what was given to tell whether this call stored it).
  // Given one shared_ptr to a T, or to a type derived from T, it registers
  // that object under T (an interface, or a value shared with others: T may
  // be const); given anything else, it makes the T in place from the
  // arguments, so a state type with a lock in it needs no move. Of two racing
  // calls one stores; both get the same object.
  template <class T, class... Args>
  std::shared_ptr<T> put(Args&&... args) {
    std::lock_guard lock(mutex_);
    const std::type_index key(typeid(T));
    if (auto it = items_.find(key); it != items_.end()) return std::static_pointer_cast<T>(it->second);
    std::shared_ptr<T> object;
    if constexpr (sizeof...(Args) == 1 && (std::is_convertible_v<Args&&, std::shared_ptr<T>> && ...))
      object = std::shared_ptr<T>(std::forward<Args>(args)...);
    else
      object = std::make_shared<T>(std::forward<Args>(args)...);
    items_.emplace(key, std::const_pointer_cast<std::remove_const_t<T>>(object));
    return object;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> items_;
};

struct TrayIconInfo {
  std::string id;
  std::optional<Rect> rect;  // absent when the tray protocol cannot say
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(const std::string& url)>;

struct MenuItem {
  std::string id;  // empty for a separator or a submenu
  std::string title;
  std::string accelerator;  // "CmdOrCtrl+," style; empty for none
  bool enabled = true;
  bool separator = false;
  std::vector<MenuItem> submenu;  // non-empty: this entry is a submenu
  bool is_submenu = false;
  std::optional<bool> checked;  // set for a check item: whether it is checked
};
using Menu = std::vector<MenuItem>;

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit, Other };
struct RunEvent { RunEventKind kind = RunEventKind::Other; };

// Why a main-frame load failed, in the words the program tells apart.
enum class LoadFailureKind {
  Network,    // the address could not be reached: no name, no route, no answer
  Cancelled,  // stopped, or replaced by another navigation
  Policy,     // the engine or the program decided against it (a download, a refusal)
  Plugin,
  Other,
};
struct LoadFailure {
  std::string window_label;
  std::string url;  // the address whose load failed
  LoadFailureKind kind = LoadFailureKind::Other;
};

enum class WindowEventKind { CloseRequested, Destroyed, Moved, Resized, Focused, Unfocused, ScaleFactorChanged, ThemeChanged };
struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;
  PhysicalPosition position;
  PhysicalSize size;
  // A close request handler sets this to keep the window.
  std::shared_ptr<std::atomic<bool>> prevent_close = std::make_shared<std::atomic<bool>>(false);
};

// A line from the runtime's threads to one document a window shows. Events
// sent over it reach that document without a turn of the main loop, and the
// page's calls of the commands the program names for lines come back over it
// and run off the main thread, after the same checks as any page call. A line
// serves the document it was made for and no other: it closes when the
// window shows another document or goes away.
class PageLine {
 public:
  virtual ~PageLine() = default;
  // The origin of the document the line was made for.
  virtual const std::string& origin() const = 0;
  // Any thread. False once the line is closed; the event then has to take
  // the window's own way. Events sent over one line arrive in order.
  virtual bool send_event(std::string_view name, std::string_view payload_json) = 0;
  // Any thread; later sends fail.
  virtual void close() = 0;
};

// The shared core every backend implements. Features hold it through
// ShellHandle.
class ShellCore {
 public:
  virtual ~ShellCore() = default;

  virtual std::optional<ShellWindow> get_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Result<ShellWindow> create_window(const WindowSettings&) = 0;

  virtual Status broadcast_event(std::string_view name, std::optional<std::string> payload_json) = 0;
  virtual Status send_window_event(std::string_view label, std::string_view name,
                                   std::optional<std::string> payload_json) = 0;

  virtual Status run_on_main(std::move_only_function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  // Any thread: the open line to the document the window shows, if it has one.
  virtual std::shared_ptr<PageLine> page_line(std::string_view label) = 0;

  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  // The monitor queries as placement needs them: an error text when the
  // shell could not answer, apart from an answer that there is no monitor
  // (an empty list, nothing). Positions are physical pixels; the point is
  // inside a monitor's whole frame (menu bars and panels included), and no
  // monitor is answered for a point that lies on none.
  virtual Result<std::vector<Monitor>> query_monitors() = 0;
  virtual Result<std::optional<Monitor>> query_primary_monitor() = 0;
  virtual Result<std::optional<Monitor>> query_monitor_from_point(double x, double y) = 0;
  virtual std::optional<TrayIconInfo> find_tray_icon(std::string_view id) = 0;
  virtual Status set_activation_policy(ActivationPolicy) = 0;
  // The application steps back: none of its windows keeps the focus.
  virtual Status deactivate_app() = 0;

  // Dialogs. They block the caller until answered; called off the main thread
  // they run there and the caller waits.
  virtual void alert_warning(std::string title, std::string text) = 0;
  // Returns the entered text, or nothing when cancelled.
  virtual std::optional<std::string> prompt_text(std::string title, std::string message,
                                                 std::string initial_text, std::string ok_label,
                                                 std::string cancel_label) = 0;
  virtual std::optional<std::filesystem::path> save_panel(std::string suggested_name) = 0;
  // A yes/no confirmation (used by the cache-clear dialog).
  virtual bool confirm(std::string title, std::string text, std::string ok_label,
                       std::string cancel_label) = 0;

  // Deep links. The current links are those of this launch until a second
  // start hands over links, then that start's; the launch's links stay as
  // they were. The listener hears each later batch (a JSON array of URL
  // texts).
  virtual Result<std::optional<std::vector<std::string>>> deep_link_current() = 0;
  virtual Result<std::optional<std::vector<std::string>>> deep_link_launch() = 0;
  virtual void on_deep_link(std::function<void(std::string payload_json)> listener) = 0;

  // Process command line (program path first) of this start.
  virtual const std::vector<std::string>& args() const = 0;

  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // Clears the web views' caches and site data.
  virtual Status clear_browsing_data() = 0;

  StateRegistry& state() { return state_; }

 private:
  StateRegistry state_;
};

// A cheap, copyable handle to the running application.
class ShellHandle {
 public:
  ShellHandle() = default;
  explicit ShellHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  ShellCore* operator->() const { return core_.get(); }
  ShellCore& operator*() const { return *core_; }
  const std::shared_ptr<ShellCore>& core() const { return core_; }
  explicit operator bool() const { return core_ != nullptr; }

  std::optional<ShellWindow> get_window(std::string_view label) const { return core_->get_window(label); }
  Status broadcast_event(std::string_view name, std::optional<std::string> payload_json = std::nullopt) const {
    return core_->broadcast_event(name, std::move(payload_json));
  }
  Status send_window_event(std::string_view label, std::string_view name,
                           std::optional<std::string> payload_json = std::nullopt) const {
    return core_->send_window_event(label, name, std::move(payload_json));
  }
  Status run_on_main(std::move_only_function<void()> fn) const { return core_->run_on_main(std::move(fn)); }
  bool is_main_thread() const { return core_->is_main_thread(); }
  std::shared_ptr<PageLine> page_line(std::string_view label) const { return core_->page_line(label); }
  StateRegistry& state() const { return core_->state(); }

 private:
  std::shared_ptr<ShellCore> core_;
};

inline ShellHandle CommandCall::handle() const { return ShellHandle(app); }

// The parts of the compiled configuration the shell itself reads.
struct ConfigView {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string main_url;  // absolute
  std::vector<std::string> deep_link_schemes;
  WindowSettings main_window;
  // The default icon of every window: 4 bytes a pixel (red, green, blue,
  // alpha), lent by the configuration for the life of the program; empty
  // for none. The icon in the desktop's theme carries the identifier's name.
  std::span<const std::uint8_t> window_icon;
  std::uint32_t window_icon_width = 0;
  std::uint32_t window_icon_height = 0;
};

// The settings the main window is built with: the configuration names it
// (an unnamed one is refused), and without an address of its own it shows
// the application's.
Result<WindowSettings> main_window_settings(const ConfigView& config);

// What the program registers with the shell before it is built. The shell
// calls these on the main thread unless noted.
struct AppDefinition {
  std::shared_ptr<const ConfigView> config;
  std::vector<std::string> args;  // command line, program path first

  std::function<void(ShellHandle)> setup;
  std::function<void(ShellHandle, const RunEvent&)> on_run_event;
  std::function<void(ShellHandle, ShellWindow, const WindowEvent&)> on_window_event;
  std::function<Result<Menu>(ShellHandle, Menu default_menu)> build_menu;
  std::function<void(ShellHandle, std::string_view id)> on_menu_event;
  // The permission check, run before anything else for every page call.
  // Returns the refusal text, or nothing when the call may go on.
  std::function<std::optional<std::string>(const CommandCall&)> check_command;
  // Returns false when no command has the name (the shell then rejects the
  // call with "Command {} not found").
  std::function<bool(CommandCall)> dispatch_command;
  // The commands a page may call over its window's line. check_command and
  // dispatch_command then run on the line's thread, so each of these must be
  // safe there. A document gets a line only when it may call one of them.
  std::vector<std::string> line_commands;
  // Second start of the program: its arguments, its working directory and
  // the proof of its user's action that its launcher gave it.
  // Called on a worker thread, before the deep-link service hands over the
  // start's links on that thread: what this asks of the windows comes first.
  std::function<void(ShellHandle, std::vector<std::string>, std::string, ActionProof)> on_second_instance;
  std::function<bool(std::string_view label)> window_state_filter;
  std::map<std::string, SchemeHandler> schemes;
  // A main-frame load of a window failed: the address the window shows
  // instead, or nothing to leave the engine's own error page.
  std::function<std::optional<std::string>(ShellHandle, const LoadFailure&)> on_load_failed;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Builds the application and runs its event loop on the calling thread until
  // exit. Returns the exit status, or an error text when the application
  // could not be built.
  virtual Result<int> run(AppDefinition def) = 0;
};

}  // namespace selka::shell
