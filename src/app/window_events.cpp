/*
 * Routes each window event by its kind and by whether the window is "main". Moves and resizes of
 * "main" are remembered. A close request of any window becomes a hide; for "main" the geometry is
 * persisted first, and the Accessory policy and the "minimized" menu event follow.
 */
#include "app/window_events.hpp"

#include "config/window_labels.hpp"
#include "windows/main_window.hpp"
#include "windows/main_window_geometry.hpp"

namespace selka::app {

void handle_window_event(shell::ShellHandle app, shell::ShellWindow window, const shell::WindowEvent& event) {
  const bool is_main = window.label() == config::kMainWindowLabel;
  if (is_main && (event.kind == shell::WindowEventKind::Moved || event.kind == shell::WindowEventKind::Resized)) {
    main_window_geometry::remember(app, window);
    return;
  }
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  if (is_main) main_window_geometry::persist(app);
  // Setting the shared flag is what cancels the close.
  event.prevent_close->store(true);
  (void)window.hide();
  if (!is_main) return;
  (void)app->set_activation_policy(shell::ActivationPolicy::Accessory);
  (void)app.broadcast_event("tray-set-menu", "\"minimized\"");
}

}  // namespace selka::app
