// One web-view window: a GtkWindow holding a WebKitWebView (and, for `main`,
// the application menu bar). Requests and queries from other threads go
// through the core's main-thread queue.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace selka::shell::gtk {

class GtkCore;

inline WindowEvent window_event(WindowEventKind kind) {
  WindowEvent event;
  event.kind = kind;
  return event;
}

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(std::weak_ptr<GtkCore> core, WindowSettings settings);
  ~GtkWindowImpl() override;

  // Main thread: creates the widgets and loads the settings' URL. The menu
  // bar, when given, goes above the web view.
  void build(WebKitWebContext* context, GtkWidget* menu_bar, GtkAccelGroup* accel_group);
  // Main thread: shows the window unless it was created hidden.
  void show_if_visible();

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status minimize() override;
  Status close() override;
  Status center() override;
  Status set_size(LogicalSize size) override;
  Status set_physical_size(PhysicalSize size) override;
  Status set_position(LogicalPosition position) override;
  Status set_physical_position(PhysicalPosition position) override;
  Status set_title(std::string title) override;
  Status set_opacity(double alpha) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status set_always_on_top(bool on_top) override;
  Status navigate(std::string url) override;
  Status eval(std::string script) override;
  Status open_devtools() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_focused() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::string> url() override;
  Result<std::string> title() override;
  void* native_handle() const override { return window_; }

  // ---- main thread ----
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* web_view() const { return view_; }
  const WindowSettings& settings() const { return settings_; }
  int scale() const;
  void apply_skip_taskbar(bool policy_hides);
  void evaluate(const std::string& script);
  // The user (or close()) asks to close: the program may keep the window.
  void request_close();
  void destroy();
  PhysicalSize inner_size_now() const;
  PhysicalPosition outer_position_now() const;
  void resize_physical(PhysicalSize size);
  void move_physical(PhysicalPosition position);

 private:
  template <class F>
  Status request(F f);
  template <class T, class F>
  Result<T> query(F f);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);

  std::weak_ptr<GtkCore> core_;
  WindowSettings settings_;
  std::string label_;
  GtkWidget* window_ = nullptr;   // main thread
  WebKitWebView* view_ = nullptr;
  PhysicalPosition last_position_{};
  PhysicalSize last_size_{};
  bool closing_ = false;
  std::atomic<bool> destroyed_{false};  // read by other threads before queueing a request
};

}  // namespace selka::shell::gtk
