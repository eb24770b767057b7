#include "backends/gtk/wayland_frame.hpp"

#include <gdk/gdkwayland.h>

namespace selka::backends::gtk {

bool is_wayland(GdkDisplay* display) { return display && GDK_IS_WAYLAND_DISPLAY(display); }

bool compositor_places(GtkWidget* window) { return window && is_wayland(gtk_widget_get_display(window)); }

FrameExtents client_side_frame(GtkWindow* window) {
  if (!window || !gtk_window_get_decorated(window)) return {};
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN)) return {};
  // GTK's own title bar, or one the program set, is an internal child of
  // the window with the "titlebar" style class; the content is the other.
  GtkWidget* title = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(window),
      +[](GtkWidget* child, gpointer found) {
        if (gtk_widget_get_visible(child) &&
            gtk_style_context_has_class(gtk_widget_get_style_context(child), GTK_STYLE_CLASS_TITLEBAR))
          *static_cast<GtkWidget**>(found) = child;
      },
      &title);
  if (!title) return {};
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  int title_height = 0;
  gtk_widget_get_preferred_height_for_width(title, width, &title_height, nullptr);
  return FrameExtents{0, 0, title_height, 0};
}

}  // namespace selka::backends::gtk
