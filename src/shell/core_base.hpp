// The application rules every backend shares, as WindowBase holds the window
// rules: the window list, events to a window, the exit status, a second
// start, deep links, the predefined menu items, the last window's end and the
// window-state file are written once here. A backend fills in its
// primitives through the *_impl hooks.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/deep_link_filter.hpp"
#include "shell/shell.hpp"
#include "shell/window_base.hpp"
#include "shell/window_state.hpp"

namespace selka::shell {

// The text of an operation on a window label that names no window.
std::string window_not_found(std::string_view label);

class CoreBase : public ShellCore, public std::enable_shared_from_this<CoreBase> {
 public:
  explicit CoreBase(AppDefinition def);
  ~CoreBase() override;

  // ---- ShellCore: the shared rules ----
  std::optional<ShellWindow> get_window(std::string_view label) final;
  std::vector<std::string> window_labels() final;
  // A window needs a label; without an address of its own it shows the
  // application's.
  Result<ShellWindow> create_window(const WindowSettings& settings) final;
  Status broadcast_event(std::string_view name, std::optional<std::string> payload_json) final;
  // An event for a window that does not exist is refused (once the loop
  // has ended, with the loop-ended text, as every request).
  Status send_window_event(std::string_view label, std::string_view name,
                           std::optional<std::string> payload_json) final;
  Result<std::optional<std::vector<std::string>>> deep_link_current() final;
  Result<std::optional<std::vector<std::string>>> deep_link_launch() final;
  void on_deep_link(std::function<void(std::string payload_json)> listener) final;
  const std::vector<std::string>& args() const final;
  // The exit status is the last request's; a restart asked for once stays
  // asked for.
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

  // ---- for the backend and its system side ----
  const AppDefinition& definition() const { return def_; }
  DeepLinkService& deep_links() { return deep_links_; }
  ShellHandle handle() { return ShellHandle(shared_from_this()); }
  int exit_code() const { return exit_code_.load(); }
  bool restart_requested() const { return restart_requested_.load(); }
  // A second start handed over its arguments: on a worker thread, the
  // program's reopen first, then the start's links, so that the window the
  // user called up is shown before its page hears of them and nothing of the
  // reopen undoes a link's navigation. `done` runs after both.
  void second_instance(std::vector<std::string> args, std::string cwd, std::move_only_function<void()> done = {});
  // Main thread. The shell's own menu items ("predefined:...") act here;
  // every other id goes to the program's handler.
  void activate_menu_item(const std::string& id);

 protected:
  // ---- the window list (creation order) ----
  // Main thread, once the window is built.
  void add_window(std::shared_ptr<WindowBase> window);
  // Main thread, when the native window has gone.
  void remove_window(const std::shared_ptr<WindowBase>& window);
  // Main thread, after the window's Destroyed event: the last window gone
  // ends the application, unless it is ending already.
  void end_if_no_windows();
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
  // Main thread: refuses a label that is empty or taken.
  Status check_new_window(const WindowSettings& settings) const;
  // Main thread, while the application is built (its configuration
  // present): the window `main` as the configuration describes it.
  Status create_main_window();
  bool exit_asked() const { return exit_asked_.load(); }

  // ---- the window-state service ----
  // Main thread, while the application is built.
  void load_window_state();
  // Main thread, as an admitted window is created: its stored geometry.
  void restore_window_state(WindowBase& window);
  // Main thread, at exit: the admitted windows alive now join the file.
  void save_window_state();

  // ---- hooks ----
  // Whether the event loop refuses this thread's requests now (it ended).
  virtual bool loop_over() const = 0;
  // A backend's admission of a core operation ("deep_link_current", ...); by
  // default everything is admitted.
  virtual Status admit_core(std::string_view op);
  // The settings resolved (label present, address absolute); the backend
  // builds the window on its main thread, calls check_new_window there,
  // add_window and restore_window_state.
  virtual Result<ShellWindow> create_window_impl(WindowSettings settings) = 0;
  // To every window's page (no label) or one window's.
  virtual Status deliver_event_impl(std::optional<std::string> label, std::string_view name,
                                    std::optional<std::string> payload_json) = 0;
  // Ends the event loop (any thread); the status is already kept.
  virtual void exit_impl(int code, bool restart) = 0;
  // Main thread, the window present.
  virtual void apply_saved_geometry_impl(WindowBase& window, const SavedGeometry& geometry) = 0;
  // Main thread: a predefined item other than quit and hide, with the
  // focused window when there is one ("about", "copy", ...).
  virtual void menu_action_impl(std::string_view name, const std::shared_ptr<WindowBase>& focused) = 0;

 private:
  AppDefinition def_;
  DeepLinkService deep_links_;
  WindowStateFile window_state_;

  mutable std::mutex windows_m_;
  std::vector<std::shared_ptr<WindowBase>> windows_;

  std::mutex lines_m_;
  std::map<std::string, std::shared_ptr<PageLine>, std::less<>> lines_;

  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_requested_{false};
  std::atomic<bool> exit_asked_{false};
};

}  // namespace selka::shell
