// The headless window shell: windows, monitors, tray icons, dialogs and the
// event loop live in memory, every request the program makes is written to an
// ordered log, and a "system side" lets tests and selka-harness play the user
// and the operating system (page calls, menu clicks, dialog answers, deep
// links, second starts, failures of single operations).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace selka::backends::headless {

// The one monitor a headless shell has unless told otherwise: 1920x1080 at
// scale 1, with a 40 pixel panel along the bottom edge.
shell::Monitor default_monitor();

struct Options {
  // Prints each request as a line a person reads ("window main shown") to
  // the sink (standard output when no sink is set).
  bool verbose = false;
  std::function<void(const std::string& line)> verbose_sink{};
  // Installs a runtime::VirtualClock as the runtime's clock for as long as
  // the backend lives, so that timers move only with advance().
  bool virtual_clock = false;
  // The monitors, primary first; empty means {default_monitor()}.
  std::vector<shell::Monitor> monitors{};
  // False plays a display like Wayland's, where the compositor places the
  // windows and the program cannot learn where: every window stays at 0,0
  // whatever it or the user asks, and its traits say its place is unknown.
  bool positions_known = true;
};

// What the user does with the next dialog that offers a choice. Alerts have
// a single button and take no answer.
struct DialogAnswer {
  bool accept = false;               // the first button (OK, Apply, Save)
  std::optional<std::string> text;   // the prompt's text or the saved path
  static DialogAnswer cancel() { return {}; }
  static DialogAnswer ok() { return {true, std::nullopt}; }
  static DialogAnswer with_text(std::string t) { return {true, std::move(t)}; }
};

// One page call as a page would make it.
struct CallRequest {
  std::string window{};  // empty: the main window the configuration names
  std::string webview{};  // empty: the window's own web view
  std::string origin{};
  std::string command{};
  // Exactly one of the two: the arguments as JSON text (parsed like a web
  // engine's message, with a nesting limit) or a raw byte body.
  std::optional<std::string> args_json{};
  std::optional<std::vector<std::uint8_t>> bytes{};
};

// The answer the page received: the resolved value, or the rejection value.
struct CallOutcome {
  bool ok = false;
  std::string payload_json;
};

struct EventRecord {
  std::string target;  // "*" for a broadcast, else the window label
  std::string name;
  std::optional<std::string> payload_json;
};

// A window as the headless shell keeps it (physical pixels).
struct WindowState {
  std::string label;
  shell::WindowSettings settings;  // as created
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  std::string url;
  std::string title;
  shell::PhysicalSize size;
  shell::PhysicalPosition position;
  double scale_factor = 1.0;
  double opacity = 1.0;
  bool ignore_cursor_events = false;
  bool accept_focus = true;
  bool always_on_top = false;
  bool devtools_open = false;
  std::vector<std::string> scripts;  // every evaluated script, in order
};

json::Value to_json(const WindowState& w);
json::Value to_json(const shell::Monitor& m);
json::Value to_json(const shell::Menu& menu);
std::string_view policy_name(shell::ActivationPolicy p);

inline shell::WindowEvent window_event(shell::WindowEventKind kind) {
  shell::WindowEvent ev{kind, false, {}, {}};
  return ev;
}

class HeadlessBackend : public shell::Backend {
 public:
  explicit HeadlessBackend(Options options = {});
  ~HeadlessBackend() override;
  HeadlessBackend(const HeadlessBackend&) = delete;
  HeadlessBackend& operator=(const HeadlessBackend&) = delete;

  // Builds the application and runs its loop on the calling thread, which
  // becomes the main thread, until exit or restart.
  Result<int> run(shell::AppDefinition def) override;

  // ---- the system side; callable from any thread ----------------------------
  // Everything below needs a running application: it fails with
  // kLoopEndedError once the loop has ended, and with "the application is not
  // running" before run() built it.

  // Blocks until setup has finished (true), or until run() ended without
  // getting there (false).
  bool wait_ready();
  // Blocks until run() has ended the loop (exit events included).
  void wait_finished();
  // For a program that gave up before calling run(): wakes the waiters
  // above as if the run had ended.
  void close();

  // A page call: permission check, then dispatch, both on the main thread;
  // returns once the call has been answered (asynchronous commands too).
  Result<CallOutcome> call(CallRequest request);

  // Requests and events since the last take. Both first let the main thread
  // work off what was queued before the take.
  std::vector<json::Value> take_log();
  std::vector<EventRecord> take_events();
  // Plays a page: called on the main thread with each event that reaches a
  // page, after it is recorded for take_events(). One listener at a time;
  // an empty function removes it. It must not wait for the main thread.
  void set_event_listener(std::function<void(const EventRecord&)> listener);

  Result<std::optional<WindowState>> window_state(std::string_view label);
  Result<shell::Menu> menu();
  Result<shell::ActivationPolicy> activation_policy();

  // The user picks a menu item (application menu or a page-made menu).
  Status activate_menu(std::string id);
  // The user activates the running application again.
  Status reopen();
  // The user closes a window with its close button.
  Status user_close(std::string label);
  // The user (or the window manager) gives a window the focus or takes it
  // away, minimizes, drags or resizes it; the window events follow as a
  // real shell sends them. A window that cannot take the focus (hidden,
  // minimized, or refusing it) keeps things as they are.
  Status user_focus(std::string label, bool focused);
  Status user_minimize(std::string label);
  Status user_move(std::string label, shell::PhysicalPosition position);
  Status user_resize(std::string label, shell::PhysicalSize size);
  // Answers for the next dialogs, in order; a dialog finding none is
  // cancelled.
  void queue_dialog_answers(std::vector<DialogAnswer> answers);
  // The deep-link service's listeners hear a batch exactly as given
  // (normally an array of texts): the listener alone, without the service's
  // current links or the page event, which a second start brings.
  Status deliver_deep_links(std::string payload_json);
  // A second start of the program with these arguments (program path first),
  // working directory and proof of its user's action (what its launcher
  // gave it): the program's handler, then the deep-link service with the
  // start's links, both on one worker thread. Returns once its handling has
  // run on the main thread; an error when the application ended before it
  // could.
  Status second_instance(std::vector<std::string> args, std::string cwd, shell::ActionProof proof = {});
  // A main-frame load of the window fails: the window reports url as its
  // address, then the program's hook may name a page to show instead, which
  // the window navigates to. Answers that page, or nothing when the
  // engine's own error page stays.
  Result<std::optional<std::string>> fail_load(std::string label, std::string url, shell::LoadFailureKind kind);
  // A web view loads a URL of a custom scheme.
  Result<shell::SchemeResponse> scheme_request(std::string url);
  // Moves the virtual clock; timers that fall due run on this thread.
  Status advance(runtime::Duration d);
  // Asks the application to end as its exit request would, and waits until
  // the loop has ended.
  Result<int> request_exit(int code);

  // Makes one operation fail with the text, for one window (label) or for
  // every window and the application ("" label); nullopt clears it. Operation
  // names are those of the log ("show", "navigate", "event",
  // "set_activation_policy", "run_on_main", ...).
  void inject_failure(std::string op, std::string label, std::optional<std::string> error_text);
  // Replaces the monitors, primary first. An empty list leaves no monitor at
  // all, as on a display server with every output switched off: monitor
  // queries then answer an empty list or no monitor. Their failures are
  // injected by name: "available_monitors", "primary_monitor",
  // "monitor_from_point".
  void set_monitors(std::vector<shell::Monitor> monitors);
  // A tray icon as the page creates it; rect absent when the tray cannot say.
  void set_tray_icon(std::string id, std::optional<shell::Rect> rect);
  void remove_tray_icon(const std::string& id);

  // Present when Options::virtual_clock was set.
  std::shared_ptr<runtime::VirtualClock> virtual_clock() const;
  // The running application, as the program sees it (empty before run()).
  shell::ShellHandle handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace selka::backends::headless
