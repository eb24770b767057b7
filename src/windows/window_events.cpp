/*
 * Routes each window event by the window's label. "main" gets its own handler for moves, resizes,
 * close and focus. The status popup is kept on screen when moved and clears its marker when
 * closed. The search popup and the popover hide when they lose the focus. Call windows only have
 * their close turned into a hide. Labels that match none of these branches are left alone.
 */
#include "windows/window_events.hpp"

#include "config/window_labels.hpp"
#include "windows/call_popup.hpp"
#include "windows/call_session.hpp"
#include "windows/main_window.hpp"
#include "windows/main_window_geometry.hpp"
#include "windows/placement.hpp"
#include "windows/status_popup.hpp"

namespace selka::windows {

namespace {

using shell::WindowEventKind;

// The close becomes a hide: the window stays alive with its page and can be shown again, because
// prevent_close is set.
void keep_hidden(const shell::ShellWindow& window, const shell::WindowEvent& event) {
  (void)window.hide();
  event.prevent_close->store(true);
}

// During a call "main" must stay on screen for the system (the call's
// audio and capture live in its page), so it only turns invisible to the user.
void close_main(const shell::ShellHandle& app, const shell::ShellWindow& main, const shell::WindowEvent& event) {
  persist_main_window_geometry(app);
  if (has_open_call_session()) {
    // The exchange makes stealth switch on once per stretch of the flag being true. A second close
    // during the same call finds it already true and skips set_main_window_stealth, while the
    // application is still deactivated.
    if (!IS_STEALTH_CAPTURE_ACTIVE.exchange(true, std::memory_order_acq_rel)) set_main_window_stealth(app, true);
    (void)app->deactivate_app();
  } else {
    (void)main.hide();
  }
  event.prevent_close->store(true);
  (void)app->set_activation_policy(shell::ActivationPolicy::Accessory);
  (void)app.broadcast_event("tray-set-menu", "\"minimized\"");
  show_all_call_windows_impl(app);
}

void on_main(const shell::ShellHandle& app, const shell::ShellWindow& main, const shell::WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::Moved:
    case WindowEventKind::Resized:
      remember_main_window_geometry(app, main);
      break;
    case WindowEventKind::CloseRequested:
      close_main(app, main, event);
      break;
    // While the user works in "main" the call windows step aside; once
    // "main" is out of sight they come back.
    case WindowEventKind::Focused:
      // A focus event can come while "main" is minimized or hidden; the call windows step aside
      // only when "main" is really on screen.
      if (!is_main_minimized_or_hidden(app)) {
        hide_all_call_windows_impl(app);
        (void)app.broadcast_event("tray-set-menu", "\"visible\"");
      }
      break;
    case WindowEventKind::Unfocused:
      // When focus moves to another window while "main" is still on screen, the call windows stay
      // hidden; they come back only once "main" is minimized or hidden.
      if (is_main_minimized_or_hidden(app)) {
        show_all_call_windows_impl(app);
        (void)app.broadcast_event("tray-set-menu", "\"minimized\"");
      }
      break;
    default:
      break;
  }
}

}  // namespace

bool is_call_window(std::string_view label) { return label.starts_with("call-"); }

void handle_window_event(shell::ShellHandle app, shell::ShellWindow window, const shell::WindowEvent& event) {
  const std::string_view label = window.label();
  const bool close = event.kind == WindowEventKind::CloseRequested;
  if (label == config::kMainWindowLabel) {
    on_main(app, window, event);
  } else if (label == config::kStatusPopupLabel) {
    if (event.kind == WindowEventKind::Moved) {
      clamp_window_to_screen(app, window, event.position);
    } else if (close) {
      keep_hidden(window, event);
      set_status_popup_marker(app, false);
    }
  } else if (label == config::kSearchPopupLabel || label == config::kMenubarPopoverLabel) {
    if (event.kind == WindowEventKind::Unfocused) (void)window.hide();
    else if (close) keep_hidden(window, event);
  } else if (is_call_window(label)) {
    if (close) keep_hidden(window, event);
  }
}

}  // namespace selka::windows
