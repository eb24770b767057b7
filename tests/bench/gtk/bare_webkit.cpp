// The baseline of the launch benchmark: a bare WebKitGTK window of the main
// window's size that serves the offline page under the same scheme and loads
// it, with nothing else. Prints {"loaded":URL,"t_ns":...} (CLOCK_MONOTONIC)
// when the load finishes and ends at "exit" on standard input.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "environment/offline_page.hpp"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  auto page = selka::environment::serve_offline_page(webkit_uri_scheme_request_get_uri(request));
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.body.size()), "text/html");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("{\"loaded\":\"%s\",\"t_ns\":%lld}\n", webkit_web_view_get_uri(view),
              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL ||
      std::string(line ? line : "").starts_with("exit")) {
    g_free(line);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "selka-offline", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 820);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "selka-offline://localhost/?target=http%3A%2F%2F127.0.0.2%3A9%2F");
  gtk_widget_show_all(window);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_main();
  return 0;
}
