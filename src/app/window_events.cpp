#include "app/window_events.hpp"

#include "windows/main_window.hpp"

namespace selka::app {

void handle_window_event(shell::ShellHandle app, shell::ShellWindow window, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close->store(true);
  (void)window.hide();
  if (window.label() != windows::kMainLabel) return;
  (void)app->set_activation_policy(shell::ActivationPolicy::Accessory);
  (void)app.broadcast_event("tray-set-menu", "\"minimized\"");
}

}  // namespace selka::app
