// Another application for the selection-copy test: one window whose text
// field holds a selected text. It prints "ready" once its window has the
// keyboard focus, then "key <name>" for every key press it receives.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

bool announced = false;

void announce() {
  if (announced) return;
  announced = true;
  std::printf("ready\n");
  std::fflush(stdout);
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
  announce();
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  std::printf("key %s\n", gdk_keyval_name(event->keyval));
  std::fflush(stdout);
  return FALSE;
}

gboolean focus_late(gpointer) {
  announce();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* text = argc > 1 ? argv[1] : "selection probe";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text);
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
  // Without a window manager nobody hands out the focus: take it.
  gtk_widget_realize(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  gdk_display_sync(gdk_display_get_default());
  XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
  g_timeout_add(3000, focus_late, nullptr);
  gtk_main();
  return 0;
}
