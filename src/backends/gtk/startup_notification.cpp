#include "backends/gtk/startup_notification.hpp"

#include <gdk/gdkwayland.h>

#include <string>

#include "backends/gtk/wayland_frame.hpp"

namespace selka::backends::gtk {

namespace {

// The proof's text that the display's protocol takes: the startup id on
// X11, the activation token on Wayland, and the other one where the
// launcher gave only that (GNOME keeps both in one set of starts).
const std::string& launch_id_for(GdkDisplay* display, const shell::ActionProof& proof) {
  const bool wayland = is_wayland(display);
  const std::string& own = wayland ? proof.activation_token : proof.startup_id;
  return own.empty() ? (wayland ? proof.startup_id : proof.activation_token) : own;
}

}  // namespace

// On X11 GTK gives the window the time in the startup id as its user time
// and names the start on it (_NET_STARTUP_ID), and ends the start once the
// window shows. On Wayland the next present activates the window with the
// token.
void hand_proof_to(GtkWindow* window, const shell::ActionProof& proof) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const std::string& id = launch_id_for(display, proof);
  if (id.empty()) return;
  if (is_wayland(display)) {
    gdk_wayland_display_set_startup_notification_id(display, id.c_str());
    return;
  }
  gtk_window_set_startup_id(window, id.c_str());
}

void complete_launch(const shell::ActionProof& proof) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  const std::string& id = launch_id_for(display, proof);
  if (!id.empty()) gdk_display_notify_startup_complete(display, id.c_str());
}

}  // namespace selka::backends::gtk
