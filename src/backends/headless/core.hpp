// The headless application: the ShellCore the program sees, and the hooks the
// backend and the system side use to drive it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "runtime/sync.hpp"
#include "shell/core_base.hpp"
#include "shell/main_thread.hpp"
#include "backends/headless/environment.hpp"
#include "backends/headless/headless.hpp"
#include "backends/headless/main_queue.hpp"
#include "backends/headless/request_log.hpp"

namespace selka::backends::headless {

class HeadlessWindow;

class HeadlessCore final : public shell::CoreBase {
 public:
  HeadlessCore(shell::AppDefinition def, std::shared_ptr<Environment> env, std::shared_ptr<RequestLog> log);
  ~HeadlessCore() override;

  // ---- ShellCore: the dialogs ----
  void alert_warning(std::string title, std::string text) override;
  std::optional<std::string> prompt_text(std::string title, std::string message, std::string initial_text,
                                         std::string ok_label, std::string cancel_label) override;
  std::optional<std::filesystem::path> save_panel(std::string suggested_name) override;
  bool confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label) override;

  // ---- used by the backend ----
  MainQueue& queue() { return queue_; }
  std::shared_ptr<HeadlessCore> self() { return std::static_pointer_cast<HeadlessCore>(shared_from_this()); }
  Environment& environment() { return *env_; }
  RequestLog& log() { return *log_; }
  // Builds the menu and the configured main window; an error stops start-up.
  Status build();
  // Main thread, once the program has heard Ready.
  void on_ready(std::function<void()> ready) { on_ready_ = std::move(ready); }

  // ---- used by windows and the system side (main thread) ----
  std::shared_ptr<HeadlessWindow> find_window(std::string_view label);
  // The program hears the event in a later turn of the loop, as a real
  // shell's window system sends it.
  void post_window_event(std::shared_ptr<HeadlessWindow> window, shell::WindowEvent event);
  // Focus moves to this window; the one that had it loses it.
  void focus_window(HeadlessWindow& window);
  void unfocus_window(HeadlessWindow& window);
  std::optional<shell::Monitor> monitor_at(shell::PhysicalPosition point);
  const shell::Menu& menu() const { return menu_; }
  // A page installs a menu of its own as the application menu.
  void replace_menu(shell::Menu menu) { menu_ = std::move(menu); }
  shell::ActivationPolicy activation_policy() const { return policy_; }

  // A request of the page's platform services: refused at once by an
  // injected failure or an ended loop; inline on the main thread, else
  // queued and not awaited.
  Status request(std::string_view op, std::string_view label, json::Value entry,
                 std::move_only_function<Status()> apply);
  // The admission step of a request: an injected failure refuses it (and is
  // logged in order); an admitted one is logged once it ran, with the error
  // it met.
  Result<std::move_only_function<void(const Status&)>> admit_request(std::string_view op, std::string_view label,
                                                                     json::Value entry);

 protected:
  shell::MainThread& event_loop() const override { return queue_; }
  void pump_loop() override;
  void quit_loop() override { quit_ = true; }
  void close_queue() override { queue_.end(); }
  void ready_impl() override;
  // The exit or restart in the log, in its place behind the requests the
  // asking thread made before.
  void exit_asked_impl(int code, bool restart) override;
  // Failure injection for the core's operations; its requests in the log.
  Result<Completion> admit_core(const shell::CoreOp& op) override;
  Result<std::shared_ptr<shell::WindowBase>> build_window_impl(const shell::WindowSettings& settings) override;
  void deliver_event_impl(std::optional<std::string> label, std::string name,
                          std::optional<std::string> payload_json) override;
  void apply_saved_geometry_impl(shell::WindowBase& window, const shell::SavedGeometry& geometry) override;
  // The about and editing items have nothing to act on headless.
  void menu_action_impl(std::string_view, const std::shared_ptr<shell::WindowBase>&) override {}
  // The monitors and tray icons the system side set.
  Result<std::vector<shell::Monitor>> monitors_impl() override;
  Result<std::optional<shell::Monitor>> primary_monitor_impl() override;
  Result<std::optional<shell::Monitor>> monitor_from_point_impl(double x, double y) override;
  std::optional<shell::TrayIconInfo> find_tray_icon_impl(const std::string& id) override;
  Status set_activation_policy_impl(shell::ActivationPolicy policy) override;
  Status deactivate_app_impl() override;
  // There is no browsing data headless: only the request is logged.
  Status clear_browsing_data_impl() override { return {}; }

 private:
  void record_in_order(json::Value entry);
  std::vector<std::shared_ptr<HeadlessWindow>> all_windows() { return windows_as<HeadlessWindow>(); }

  std::shared_ptr<Environment> env_;
  std::shared_ptr<RequestLog> log_;
  // Every thread hands work to it, through a const core too.
  mutable MainQueue queue_;
  shell::Menu menu_;

  shell::ActivationPolicy policy_ = shell::ActivationPolicy::Regular;  // main thread
  std::function<void()> on_ready_;
  bool quit_ = false;  // main thread
};

}  // namespace selka::backends::headless
