// A GtkApplication that the GUI tests set beside the program, under the
// same conditions, to show that those conditions let a window come forward
// at all: what GTK's own application does with each request is what the
// desktop expects of every program. One window, titled "GtkApplication
// control", shown by the first start and brought forward by each request
// with gtk_window_present; its close button ends it, and the next request
// makes it anew, as most GtkApplications do. The requests are
// GApplication's own: a second start of this program (its arguments, a
// link or a launcher's action, are taken and dropped; the launcher's
// DESKTOP_STARTUP_ID goes with it), and org.freedesktop.Application's
// Activate on the session bus, whose platform data may hold a
// "desktop-startup-id", as the desktop gives an application the time of
// the user's choice. Before each request GtkApplication gives the display
// the request's startup id, or none; after it, it ends the launcher's start.
#include <gtk/gtk.h>

namespace {

constexpr const char* kIdentifier = "com.drennet.selka.GtkApplicationControl";

GtkWidget* the_window = nullptr;

// The application's window, made anew when it has none: the first time,
// and after the user closed it.
GtkWindow* window() {
  if (!the_window) {
    the_window = gtk_application_window_new(GTK_APPLICATION(g_application_get_default()));
    g_signal_connect(the_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { the_window = nullptr; }), nullptr);
    gtk_window_set_title(GTK_WINDOW(the_window), "GtkApplication control");
    gtk_window_set_default_size(GTK_WINDOW(the_window), 320, 200);
  }
  return GTK_WINDOW(the_window);
}

// Without a window the application stays, as one that lives in the tray
// does.
void on_startup(GApplication* application, gpointer) { g_application_hold(application); }

void on_activate(GApplication*, gpointer) { gtk_window_present(window()); }

int on_command_line(GApplication* application, GApplicationCommandLine*, gpointer) {
  on_activate(application, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  GtkApplication* application = gtk_application_new(kIdentifier, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), nullptr);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}
