#include "windows/main_window.hpp"

#include <optional>

#include "config/window_labels.hpp"
#include "windows/call_session.hpp"

namespace selka::windows {

std::atomic<bool> IS_STEALTH_CAPTURE_ACTIVE{false};

namespace {

// Stealth leaves these changed; every way out of it puts them back.
void restore_from_stealth(const shell::ShellWindow& main) {
  (void)main.set_opacity(1.0);
  (void)main.set_ignore_cursor_events(false);
  (void)main.set_accept_focus(true);
}

// Main thread: the regular policy and stealth capture ended, which every
// way of bringing main forward begins with; main, when it exists.
std::optional<shell::ShellWindow> out_of_stealth(const shell::ShellHandle& app) {
  (void)app->set_activation_policy(shell::ActivationPolicy::Regular);
  auto main = app.get_window(config::kMainWindowLabel);
  if (IS_STEALTH_CAPTURE_ACTIVE.exchange(false, std::memory_order_acq_rel) && main) restore_from_stealth(*main);
  return main;
}

}  // namespace

void show_main_window_impl(shell::ShellHandle app) {
  if (!app.is_main_thread()) {
    (void)app.run_on_main([app] { show_main_window_impl(app); });
    return;
  }
  if (auto main = out_of_stealth(app)) {
    (void)main->show();
    (void)main->set_focus();
  }
}

void show_main_window_for_command(shell::ShellHandle app) {
  show_main_window_impl(app);
  auto main = app.get_window(config::kMainWindowLabel);
  if (!main) return;
  auto minimized = main->is_minimized();
  if (minimized && *minimized) (void)main->unminimize();
}

void present_main_window(shell::ShellHandle app, shell::ActionProof proof) {
  if (!app.is_main_thread()) {
    (void)app.run_on_main([app, proof = std::move(proof)]() mutable { present_main_window(app, std::move(proof)); });
    return;
  }
  if (auto main = out_of_stealth(app)) (void)main->present(std::move(proof));
}

bool is_main_minimized_or_hidden(shell::ShellHandle app) {
  if (IS_STEALTH_CAPTURE_ACTIVE.load(std::memory_order_acquire)) return true;
  auto main = app.get_window(config::kMainWindowLabel);
  if (!main) return true;
  if (auto minimized = main->is_minimized(); minimized && *minimized) return true;
  auto visible = main->is_visible();
  return visible && !*visible;
}

// X11 has no per-window "ignore the mouse" switch and honours opacity only
// under a compositing window manager, so stealth also empties the input
// shape and refuses the keyboard focus: uncomposited, "main" may show, but
// the user still cannot click or type into it.
void set_main_window_stealth(shell::ShellHandle app, bool on) {
  auto main = app.get_window(config::kMainWindowLabel);
  if (!main) return;
  if (on) {
    (void)main->set_opacity(0.0);
    (void)main->set_ignore_cursor_events(true);
    (void)main->set_accept_focus(false);
    (void)main->order_front();
  } else {
    (void)main->hide();
    restore_from_stealth(*main);
  }
}

void end_stealth_capture_when_idle(shell::ShellHandle app) {
  if (has_open_call_session()) return;
  if (IS_STEALTH_CAPTURE_ACTIVE.exchange(false, std::memory_order_acq_rel)) set_main_window_stealth(app, false);
}

// A show queued before this task may have run first: a visible "main" must
// never turn transparent under the user's eyes.
void capture_if_still_hidden(shell::ShellHandle app) {
  if (!is_main_minimized_or_hidden(app)) return;
  if (!IS_STEALTH_CAPTURE_ACTIVE.exchange(true, std::memory_order_acq_rel)) set_main_window_stealth(app, true);
}

Result<bool> begin_hidden_window_capture(shell::ShellHandle app) {
  if (!is_main_minimized_or_hidden(app)) return false;
  auto handed = app.run_on_main([app] { capture_if_still_hidden(app); });
  if (!handed) return std::unexpected(std::move(handed.error()));
  return true;
}

Status end_hidden_window_capture(shell::ShellHandle app) {
  return app.run_on_main([app] { end_stealth_capture_when_idle(app); });
}

std::vector<commands::CommandDescriptor> main_window_commands() {
  using namespace commands;
  std::vector<CommandDescriptor> rows;
  rows.push_back(make_command("show_main_window", Mode::Sync, show_main_window_impl, Handle{}));
  rows.push_back(make_command("is_main_window_hidden", Mode::Async, is_main_minimized_or_hidden, Handle{}));
  rows.push_back(make_command("begin_hidden_window_capture", Mode::Async, begin_hidden_window_capture, Handle{}));
  rows.push_back(make_command("end_hidden_window_capture", Mode::Async, end_hidden_window_capture, Handle{}));
  return rows;
}

}  // namespace selka::windows
