// The application rules every backend shares, as WindowBase holds the window
// rules: the run from Ready to Exit and the exit's steps, a window's creation,
// close and end, the window list, events to a window, the exit status, a
// second start, deep links, the predefined menu items, the last window's end
// and the window-state file are written once here. The core's operations
// pass one admission step on the calling thread, as a window's do, and then
// run on the main thread (inline there; requests from other threads queued
// and not awaited, queries waited for). A backend fills in its primitives
// (its event loop, a native window made and taken down, the monitors, the
// tray) through the hooks below, and shows the dialogs its own way.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/deep_link_filter.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"
#include "shell/window_base.hpp"
#include "shell/window_state.hpp"

namespace selka::shell {

// The text of an operation on a window label that names no window.
std::string window_not_found(std::string_view label);

// How an operation of the core meets the system.
enum class CoreOpKind {
  Request,  // asks for a change the system sees: a window made, a policy, the focus, an event to pages
  Query,    // asks the system something
  Task,     // hands the program's own work to the main thread
};

// An event's payload as the program gave it: a JSON text, or none.
struct EventPayload {
  std::optional<std::string> json;
};
using CoreOpArg = std::variant<bool, std::string, ActivationPolicy, EventPayload>;

// The label a core operation names for every window at once.
inline constexpr std::string_view kEveryWindow = "*";

// One operation of the core as its admission step sees it: its name as logs
// write it ("event", "set_activation_policy", ...), the window it is for (a
// label, kEveryWindow, or empty for the application) and a request's
// arguments in order.
struct CoreOp {
  CoreOpKind kind;
  std::string_view name;
  std::string_view label = {};
  std::vector<std::pair<std::string_view, CoreOpArg>> args{};
};

class CoreBase : public ShellCore, public std::enable_shared_from_this<CoreBase> {
 public:
  explicit CoreBase(AppDefinition def);
  ~CoreBase() override;

  // ---- ShellCore: the shared rules ----
  std::optional<ShellWindow> get_window(std::string_view label) final;
  std::vector<std::string> window_labels() final;
  // A window needs a label no other window has; without an address of its
  // own it shows the application's. It is built hidden, joins the list,
  // gets its stored geometry and then shows as its settings say.
  Result<ShellWindow> create_window(const WindowSettings& settings) final;
  Status broadcast_event(std::string_view name, std::optional<std::string> payload_json) final;
  // An event for a window that does not exist is refused (once the loop
  // has ended, with the loop-ended text, as every request).
  Status send_window_event(std::string_view label, std::string_view name,
                           std::optional<std::string> payload_json) final;
  Status run_on_main(std::move_only_function<void()> fn) final;
  bool is_main_thread() const final;
  // An unanswered query counts as no monitor.
  std::vector<Monitor> monitors() final;
  std::optional<Monitor> primary_monitor() final;
  Result<std::vector<Monitor>> query_monitors() final;
  Result<std::optional<Monitor>> query_primary_monitor() final;
  Result<std::optional<Monitor>> query_monitor_from_point(double x, double y) final;
  std::optional<TrayIconInfo> find_tray_icon(std::string_view id) final;
  Status set_activation_policy(ActivationPolicy policy) final;
  Status deactivate_app() final;
  Status clear_browsing_data() final;
  Result<std::optional<std::vector<std::string>>> deep_link_current() final;
  Result<std::optional<std::vector<std::string>>> deep_link_launch() final;
  void on_deep_link(std::function<void(std::string payload_json)> listener) final;
  const std::vector<std::string>& args() const final;
  // The exit status is the last request's; a restart asked for once stays
  // asked for. The exit begins on the main thread: at once there, from
  // another thread in its turn behind what that thread queued before.
  void exit(int code) final;
  void restart() final;
  std::shared_ptr<PageLine> page_line(std::string_view label) final;

  // ---- lines: the backend opens them, the core keeps them ----
  // Any thread: the window's line from now on; the one it had is closed.
  void set_page_line(std::string_view label, std::shared_ptr<PageLine> line);
  // Any thread: closes the window's line, when it has one.
  void close_page_line(std::string_view label);
  // Any thread: closes `line` and forgets it, if it is still the window's.
  void close_page_line(std::string_view label, const PageLine& line);

  // ---- the run ----
  // Main thread, once the application is built: the start-up (setup, then
  // Ready) as the loop's first task, behind what was queued while it was
  // built; the loop until the exit; then the exit's steps. Answers the exit
  // status.
  int run();
  // Given up at exit, before the program hears Exit (a single-instance
  // claim, say).
  void set_instance_release(std::function<void()> release) { release_instance_ = std::move(release); }

  // ---- windows, for the backend (main thread) ----
  // The user or close() asks to close the window: the program hears the
  // request and may keep the window; otherwise the window ends.
  void request_close(WindowBase& window);
  // The native window has gone: the window leaves the list and the program
  // hears of its end (not while the shell takes its windows down at exit).
  // Once per window; a later report is ignored.
  void window_gone(WindowBase& window);
  // The program hears a window's event, unless the shell is taking its
  // windows down at exit.
  void deliver_window_event(WindowBase& window, const WindowEvent& event);
  // The window with the label, or the text of an operation on a label that
  // names none.
  template <class W>
  Result<std::shared_ptr<W>> window_for(std::string_view label) const {
    if (auto w = find_window_base(label)) return std::static_pointer_cast<W>(std::move(w));
    return std::unexpected(window_not_found(label));
  }

  // ---- for the backend and its system side ----
  // Runs fn on the main thread (inline there) while the caller waits, and
  // hands back its answer; kLoopEndedError when the loop is gone before it
  // ran. The backend's own work (its dialogs, its system side): no
  // admission step.
  template <class T>
  Result<T> on_main(std::move_only_function<Result<T>()> fn) {
    return query_on_main<T>(event_loop(), std::move(fn));
  }
  const AppDefinition& definition() const { return def_; }
  DeepLinkService& deep_links() { return deep_links_; }
  ShellHandle handle() { return ShellHandle(shared_from_this()); }
  int exit_code() const { return exit_code_.load(); }
  bool restart_requested() const { return restart_requested_.load(); }
  // A second start handed over its arguments and the proof of its user's
  // action: on a worker thread, the program's reopen first, then the
  // start's links, so that the window the user called up is shown before
  // its page hears of them and nothing of the reopen undoes a link's
  // navigation. A start that comes before the program has heard Ready waits
  // for it: the start-up would undo its show. `done` runs on the main thread
  // once what both asked of it has run there; it is dropped unrun when the
  // start cannot be carried out (the program is ending).
  void second_instance(std::vector<std::string> args, std::string cwd, ActionProof proof = {},
                       std::move_only_function<void()> done = {});
  // Whether an exit or a restart has been asked for; any thread.
  bool exit_asked() const { return exit_asked_.load(); }
  // Main thread. The shell's own menu items ("predefined:...") act here;
  // every other id goes to the program's handler.
  void activate_menu_item(const std::string& id);

 protected:
  // ---- the window list (creation order) ----
  std::shared_ptr<WindowBase> find_window_base(std::string_view label) const;
  std::vector<std::shared_ptr<WindowBase>> windows_base() const;
  template <class W>
  std::shared_ptr<W> find_window_as(std::string_view label) const {
    return std::static_pointer_cast<W>(find_window_base(label));
  }
  template <class W>
  std::vector<std::shared_ptr<W>> windows_as() const {
    std::vector<std::shared_ptr<W>> out;
    for (auto& w : windows_base()) out.push_back(std::static_pointer_cast<W>(std::move(w)));
    return out;
  }
  // Main thread, while the application is built (its configuration
  // present): the window `main` as the configuration describes it.
  Status create_main_window();
  // Main thread, while the application is built.
  void load_window_state();

  // ---- hooks: the event loop ----
  // The backend's loop as the threading rules see it (window_base.cpp too).
  virtual MainThread& event_loop() const = 0;
  // Main thread: works the loop off until quit_loop().
  virtual void pump_loop() = 0;
  // Main thread: pump_loop() returns once the task running now is done.
  virtual void quit_loop() = 0;
  // Main thread: later posts fail; what is still queued is dropped unrun, so
  // that whoever waits on it (or on anything else the main thread would
  // have answered) wakes up.
  virtual void close_queue() = 0;
  // Main thread: the program has heard Ready.
  virtual void ready_impl() {}
  // Any thread, as an exit or a restart is asked; the status is kept.
  virtual void exit_asked_impl(int /*code*/, bool /*restart*/) {}

  // ---- hooks: the admission step ----
  // Hears on the main thread how an admitted request went.
  using Completion = std::move_only_function<void(const Status&)>;
  // The backend's admission of a core operation, on the calling thread,
  // after the shared checks and before the hand-off: an error refuses the
  // operation with its text; an admitted request may leave a completion. By
  // default everything is admitted.
  virtual Result<Completion> admit_core(const CoreOp& op);

  // ---- hooks: the primitives (main thread) ----
  // The native window for the settings (label free, address absolute),
  // hidden; it shows once it is on the list.
  virtual Result<std::shared_ptr<WindowBase>> build_window_impl(const WindowSettings& settings) = 0;
  // To every window's page (no label) or one window's, if it is still there.
  virtual void deliver_event_impl(std::optional<std::string> label, std::string name,
                                  std::optional<std::string> payload_json) = 0;
  // The window present.
  virtual void apply_saved_geometry_impl(WindowBase& window, const SavedGeometry& geometry) = 0;
  // A predefined item other than quit and hide, with the focused window when
  // there is one ("about", "copy", ...).
  virtual void menu_action_impl(std::string_view name, const std::shared_ptr<WindowBase>& focused) = 0;
  virtual Result<std::vector<Monitor>> monitors_impl() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor_impl() = 0;
  // The monitor whose whole frame holds the point (physical pixels).
  virtual Result<std::optional<Monitor>> monitor_from_point_impl(double x, double y) = 0;
  virtual std::optional<TrayIconInfo> find_tray_icon_impl(const std::string& id) = 0;
  virtual Status set_activation_policy_impl(ActivationPolicy policy) = 0;
  virtual Status deactivate_app_impl() = 0;
  virtual Status clear_browsing_data_impl() = 0;

 private:
  // The window can reach the event loop.
  friend class WindowBase;

  // The admission step of the core's operations: the shared checks (an
  // ended loop off the main thread, an event for a window that does not
  // exist), then the backend's admission; then a request runs on the main
  // thread (queued and not awaited from another thread), a query there
  // while the caller waits.
  Status check_core_op(const CoreOp& op) const;
  Status request(const CoreOp& op, std::move_only_function<Status()> run);
  template <class T>
  Result<T> query(const CoreOp& op, std::move_only_function<Result<T>()> run);

  // A second start, kept until it can be carried out.
  struct SecondStart {
    std::vector<std::string> args;
    std::string cwd;
    ActionProof proof;
    std::move_only_function<void()> done;
  };
  void carry_out(SecondStart start);

  // Main thread, the steps of a run.
  void start_up();
  void begin_exit();
  void ask_exit(bool restart);
  // Refuses a label that is empty or taken.
  Status check_new_window(const WindowSettings& settings) const;
  Result<ShellWindow> make_window(const WindowSettings& settings);
  void add_window(std::shared_ptr<WindowBase> window);
  void remove_window(const WindowBase& window);
  void destroy_window(WindowBase& window);
  void shut_down_windows();
  // Main thread, after the window's Destroyed event: the last window gone
  // ends the application, unless it is ending already.
  void end_if_no_windows();
  // Main thread, as an admitted window is created: its stored geometry.
  void restore_window_state(WindowBase& window);
  // Main thread, at exit: the admitted windows alive now join the file.
  void save_window_state();

  AppDefinition def_;
  DeepLinkService deep_links_;
  WindowStateFile window_state_;

  mutable std::mutex windows_m_;
  std::vector<std::shared_ptr<WindowBase>> windows_;

  std::mutex lines_m_;
  std::map<std::string, std::shared_ptr<PageLine>, std::less<>> lines_;

  std::mutex starts_m_;
  bool carrying_out_starts_ = false;       // the program has heard Ready
  std::vector<SecondStart> early_starts_;  // before that

  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_requested_{false};
  std::atomic<bool> exit_asked_{false};
  std::function<void()> release_instance_;
  // Main thread.
  bool ready_ = false;          // the program has heard Ready
  bool exit_pending_ = false;   // an exit asked before that
  bool exiting_ = false;        // the exit's steps have begun
  bool shutting_down_ = false;  // the windows are taken down at the end
};

}  // namespace selka::shell
