// One web-view window: a GtkWindow holding a WebKitWebView (and, for `main`,
// the application menu bar). Its operations pass WindowBase's admission step
// and reach the hooks below on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/gtk/bridge.hpp"
#include "backends/gtk/x11_frame.hpp"
#include "shell/shell.hpp"
#include "shell/window_base.hpp"

namespace selka::backends::gtk {

class GtkCore;

inline shell::WindowEvent window_event(shell::WindowEventKind kind) {
  shell::WindowEvent event;
  event.kind = kind;
  return event;
}

// What a failed main-frame load's error says, in the program's words.
shell::LoadFailureKind load_failure_kind(const GError* error);

class GtkWindowImpl final : public shell::WindowBase {
 public:
  GtkWindowImpl(const std::shared_ptr<GtkCore>& core, shell::WindowSettings settings);
  ~GtkWindowImpl() override;

  // Main thread: creates the widgets, hidden, and loads the settings' URL.
  // The menu bar, when given, goes above the web view.
  void build(WebKitWebContext* context, GtkWidget* menu_bar, GtkAccelGroup* accel_group);

  void* native_handle() const override { return window_; }

  // ---- main thread ----
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* web_view() const { return view_; }
  int scale() const;
  // Whether the taskbar and the pager list the window: not when its own
  // settings skip it, nor while the accessory policy holds and the window
  // is see-through (main in stealth capture). A window the user sees is
  // listed whatever the policy: here the taskbar is the only way back to
  // it, which on macOS the Dock and the window menu still offer.
  void apply_skip_taskbar(bool policy_hides);
  void evaluate(const std::string& script);
  // An event for the page. Events that arrive together go to the web process
  // as one message, ahead of anything else the app next sends the page (a
  // script, a navigation, a call's answer): the page hears the same events in
  // the same order, for one round of the engine instead of one each. The
  // extension hands them to the page API's dispatcher as values, so the
  // engine compiles no script for them.
  void deliver_event(std::string name, std::optional<std::string> payload_json);
  void flush_events();
  shell::PhysicalSize inner_size_now() const;
  shell::PhysicalPosition outer_position_now() const;
  void resize_physical(shell::PhysicalSize size);
  void resize_logical(int width, int height);
  // Whether the user may resize the window (its settings; GTK's own flag is
  // left on, see fix_size).
  bool user_resizable() const { return settings().resizable; }
  void center_on_primary();
  void fix_size(int width, int height);
  // The settings' minimum and maximum size for a resizable window, the
  // minimum capped by the monitor's work area.
  void apply_size_limits();
  // A transparent window's background: clear on a composited screen, opaque
  // otherwise.
  void apply_transparency();
  void move_physical(shell::PhysicalPosition position);

 protected:
  void destroy_impl() override;
  Status show_impl() override;
  Status hide_impl() override;
  Status set_focus_impl() override;
  Status unminimize_impl() override;
  Status minimize_impl() override;
  Status set_size_impl(shell::LogicalSize size) override;
  Status set_physical_size_impl(shell::PhysicalSize size) override;
  Status set_position_impl(shell::LogicalPosition position) override;
  Status set_physical_position_impl(shell::PhysicalPosition position) override;
  Status set_title_impl(std::string title) override;
  Status set_opacity_impl(double alpha) override;
  Status set_ignore_cursor_events_impl(bool ignore) override;
  Status set_always_on_top_impl(bool on_top) override;
  Status order_front_impl() override;
  Status present_impl(const shell::ActionProof& proof) override;
  Status set_accept_focus_impl(bool accept) override;
  Status navigate_impl(std::string url) override;
  Status eval_impl(std::string script) override;
  Status open_devtools_impl() override;
  Status toggle_devtools_impl() override;
  Status toggle_maximize_impl() override;
  Status start_dragging_impl() override;
  Result<bool> is_visible_impl() override;
  Result<bool> is_minimized_impl() override;
  Result<bool> is_maximized_impl() override;
  Result<bool> is_focused_impl() override;
  Result<shell::PhysicalSize> inner_size_impl() override;
  Result<shell::PhysicalSize> outer_size_impl() override;
  Result<shell::PhysicalPosition> outer_position_impl() override;
  Result<double> scale_factor_impl() override;
  Result<std::optional<shell::Monitor>> current_monitor_impl() override;
  Result<std::string> url_impl() override;
  Result<std::string> title_impl() override;
  Result<shell::WindowTraits> traits_impl() override;
  Result<shell::Rect> webview_bounds_impl() override;

 private:
  std::shared_ptr<GtkCore> core() const;
  std::optional<GdkRectangle> work_area_now() const;
  std::optional<FrameExtents> frame_now();
  bool fit_into_work_area(GtkRequisition size, bool placed);
  void prepare_to_show();
  // Once the window manager has framed and placed the shown window: the
  // fit that waited for both, and the asked place let go.
  void fit_if_framed();
  // Moves the window, remembering where it was asked to go until the window
  // manager has placed it.
  void place(int x, int y);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer self);
  static gboolean on_shown(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_view_draw(GtkWidget* view, cairo_t* cr, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  GtkWidget* window_ = nullptr;   // main thread
  WebKitWebView* view_ = nullptr;
  shell::PhysicalPosition last_position_{};
  shell::PhysicalSize last_size_{};
  // Where the window was last asked to go, until the window manager's
  // placement of the shown window is known (it is viewable).
  std::optional<GdkPoint> asked_position_;
  std::optional<GtkRequisition> asked_size_;  // last asked for, fitted
  bool fit_when_framed_ = false;            // shown, not yet framed and placed
  std::optional<FrameExtents> last_frame_;  // the frame last seen, X pixels
  std::array<int, 5> applied_limits_{};  // hints, min and max size last told
  guint monitor_watch_ = 0;  // while the minimum depends on the work area
  gulong composited_handler_ = 0;  // while the window is transparent
  bool whole_redraw_queued_ = false;  // see on_view_draw
  std::vector<PageEvent> pending_events_;  // not yet sent
  guint flush_source_ = 0;
};

}  // namespace selka::backends::gtk
