#include "windows/main_window.hpp"
#include "config/window_labels.hpp"

namespace selka::windows {

std::atomic<bool> IS_STEALTH_CAPTURE_ACTIVE{false};

void show_main_window_impl(shell::ShellHandle app) {
  if (!app.is_main_thread()) {
    (void)app.run_on_main([app] { show_main_window_impl(app); });
    return;
  }
  (void)app->set_activation_policy(shell::ActivationPolicy::Regular);
  auto main = app.get_window(config::kMainWindowLabel);
  if (IS_STEALTH_CAPTURE_ACTIVE.exchange(false, std::memory_order_acq_rel) && main) {
    (void)main->set_opacity(1.0);
    (void)main->set_ignore_cursor_events(false);
  }
  if (main) {
    (void)main->show();
    (void)main->set_focus();
  }
}

void show_main_window_for_command(shell::ShellHandle app) {
  show_main_window_impl(app);
  auto main = app.get_window(config::kMainWindowLabel);
  if (!main) return;
  if (auto minimized = main->is_minimized(); minimized && *minimized) (void)main->unminimize();
}

std::vector<commands::CommandDescriptor> main_window_commands() {
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(commands::make_command("show_main_window", commands::Mode::Sync, show_main_window_impl, commands::Handle{}));
  return rows;
}

}  // namespace selka::windows
