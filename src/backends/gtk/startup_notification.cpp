#include "backends/gtk/startup_notification.hpp"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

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

// On X11 the display takes the startup id before every request, as a
// GtkApplication's does before each activation: its time becomes the
// display's user time, and a request without one sets it back to none. GTK
// presents with that time when the request has none of its own, so a time
// kept from an earlier start (or from a click in one of our windows before
// the user went elsewhere) would stand in for a request without a proof,
// and GNOME's window manager refuses a time older than the user's last
// action; without a time it lets the program's request through, as it does
// for a GtkApplication. The window gets the id too: GTK gives it the id's
// time as its user time and names the start on it (_NET_STARTUP_ID), and
// ends the start once the window shows; an id that is a time alone
// ("_TIME<t>") it takes for that time and presents the window with it
// there and then, so a hidden window is restored before. A request's own
// time goes on a hidden window as its user time before it maps: GTK
// carries the time of a present into the map only for a window it has yet
// to realize, and main is realized at once (for its frame), so a closed
// main came back behind the window the user clicked last. On Wayland the
// next present activates the window with the token.
void hand_proof_to(GtkWindow* window, const shell::ActionProof& proof) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const std::string& id = launch_id_for(display, proof);
  if (is_wayland(display)) {
    if (!id.empty()) gdk_wayland_display_set_startup_notification_id(display, id.c_str());
    return;
  }
  if (!GDK_IS_X11_DISPLAY(display)) return;
  gdk_x11_display_set_startup_notification_id(display, id.empty() ? nullptr : id.c_str());
  if (!id.empty()) gtk_window_set_startup_id(window, id.c_str());
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (proof.timestamp != 0 && gdk_window && !gtk_widget_get_visible(GTK_WIDGET(window)))
    gdk_x11_window_set_user_time(gdk_window, proof.timestamp);
}

void complete_launch(const shell::ActionProof& proof) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  const std::string& id = launch_id_for(display, proof);
  if (!id.empty()) gdk_display_notify_startup_complete(display, id.c_str());
}

}  // namespace selka::backends::gtk
