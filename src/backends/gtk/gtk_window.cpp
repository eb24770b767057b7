#include "backends/gtk/gtk_window.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "shell/audio_capture.hpp"
#include "backends/gtk/bridge.hpp"
#include "glib/gobject_ptr.hpp"
#include "backends/gtk/gtk_core.hpp"
#include "backends/gtk/monitors.hpp"
#include "backends/gtk/x11_frame.hpp"
#include "backends/gtk/page_line.hpp"
#include "backends/gtk/startup_notification.hpp"
#include "backends/gtk/wayland_frame.hpp"
#include "backends/gtk/work_area_fit.hpp"
#include "util/url.hpp"

namespace selka::backends::gtk {

namespace {

int round_px(double v) { return static_cast<int>(std::lround(v)); }

work_area::Area area_of(const GdkRectangle& r) { return work_area::Area{r.x, r.y, r.width, r.height}; }

// What a frame of X pixels adds to the window's size in GDK's units.
work_area::Size frame_size(const FrameExtents& f, int scale) {
  return work_area::frame_in_units({f.left + f.right, f.top + f.bottom}, scale);
}

bool is_empty(const FrameExtents& f) { return f.left == 0 && f.right == 0 && f.top == 0 && f.bottom == 0; }

// Our windows keep their pages running at full rate while hidden: the call
// popups and the main window must react to events they cannot see.
void disable_hidden_page_throttling(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  const glib::Owned<WebKitFeatureList, webkit_feature_list_unref> features(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features.get(), i);
    const char* id = webkit_feature_get_identifier(f);
    if (g_strcmp0(id, "HiddenPageDOMTimerThrottling") == 0 || g_strcmp0(id, "HiddenPageCSSAnimationSuspension") == 0)
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
#else
  (void)settings;
#endif
}

// The desktop's theme: GTK's own choice, else the name of its theme.
bool dark_theme() {
  if (const char* env = g_getenv("GTK_THEME"); env && g_str_has_suffix(env, ":dark")) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* name_out = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name_out, nullptr);
  const glib::CharPtr name(name_out);
  return prefer_dark || (name && (g_str_has_suffix(name.get(), "-dark") || g_str_has_suffix(name.get(), "-Dark")));
}

}  // namespace

// The engine names a failed load by its error's domain: its own network
// and policy domains, and GIO's resolver and I/O errors passed on from the
// network process ("Error resolving ...", a refused connection).
shell::LoadFailureKind load_failure_kind(const GError* error) {
  if (!error) return shell::LoadFailureKind::Other;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED: return shell::LoadFailureKind::Cancelled;
      case WEBKIT_NETWORK_ERROR_FAILED:
      case WEBKIT_NETWORK_ERROR_TRANSPORT: return shell::LoadFailureKind::Network;
      default: return shell::LoadFailureKind::Other;  // an unknown scheme, a missing file
    }
  }
  if (error->domain == WEBKIT_POLICY_ERROR) return shell::LoadFailureKind::Policy;
  if (error->domain == WEBKIT_PLUGIN_ERROR) return shell::LoadFailureKind::Plugin;
  if (error->domain == G_RESOLVER_ERROR) return shell::LoadFailureKind::Network;
  if (error->domain == G_IO_ERROR)
    return error->code == G_IO_ERROR_CANCELLED ? shell::LoadFailureKind::Cancelled : shell::LoadFailureKind::Network;
  return shell::LoadFailureKind::Other;
}

GtkWindowImpl::GtkWindowImpl(const std::shared_ptr<GtkCore>& core, shell::WindowSettings settings)
    : shell::WindowBase(core, std::move(settings)) {}

GtkWindowImpl::~GtkWindowImpl() = default;

std::shared_ptr<GtkCore> GtkWindowImpl::core() const { return core_as<GtkCore>(); }

void GtkWindowImpl::build(WebKitWebContext* context, GtkWidget* menu_bar, GtkAccelGroup* accel_group) {
  const shell::WindowSettings& s = settings();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, s.title.c_str());
  gtk_window_set_default_size(win, round_px(s.size.width), round_px(s.size.height));
  // GTK sizes a window it made non-resizable by its content's natural size,
  // which a web view keeps at its last allocation: such a window grows but
  // never shrinks. A fixed size is told to the window manager the way GTK
  // itself does it (minimum = maximum), so every later size comes out exact.
  if (!s.resizable) fix_size(round_px(s.size.width), round_px(s.size.height));
  gtk_window_set_decorated(win, s.decorations);
  gtk_window_set_deletable(win, s.closable);
  gtk_window_set_keep_above(win, s.always_on_top);
  if (s.visible_on_all_workspaces) gtk_window_stick(win);
  gtk_window_set_focus_on_map(win, s.focused);
  // A see-through window needs its visual before it is realized, whether or
  // not the screen blends it now (see apply_transparency).
  if (s.transparent)
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, visual);
  if (s.position) place(round_px(s.position->x), round_px(s.position->y));
  else if (s.centered) center_on_primary();
  if (s.resizable) apply_size_limits();

  auto web_settings = glib::adopt_ref(webkit_settings_new());
  if (!s.user_agent.empty()) webkit_settings_set_user_agent(web_settings.get(), s.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(web_settings.get(), s.devtools);
  disable_hidden_page_throttling(web_settings.get());
  // Calls need the microphone and WebRTC; which page may record is decided
  // per request (on_permission_request).
  webkit_settings_set_enable_media_stream(web_settings.get(), TRUE);
  webkit_settings_set_enable_webrtc(web_settings.get(), TRUE);
  // A document the engine shows again from its back-forward cache gets no
  // new window object, so no page API of its own and no line: the window's
  // events would still reach the page it left, and its own calls would be
  // refused as those of a page gone. Going back loads the page anew.
  webkit_settings_set_enable_page_cache(web_settings.get(), FALSE);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", web_settings.get(), nullptr));
  web_settings.reset();  // the view holds them
  if (s.transparent) {
    apply_transparency();
    composited_handler_ = g_signal_connect(gtk_widget_get_screen(window_), "composited-changed",
                                           G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                             static_cast<GtkWindowImpl*>(self)->apply_transparency();
                                           }),
                                           this);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (menu_bar) gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);
  if (accel_group) gtk_window_add_accel_group(win, accel_group);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  // The window manager's placement is known once the window is viewable.
  gtk_widget_add_events(window_, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_shown), this);
  g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(on_shown), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_change), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_change), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  if (s.resizable && s.min_size) monitor_watch_ = watch_monitors([this] { apply_size_limits(); });
  // The frame the window manager will put around the window, asked for
  // before the window first shows: its size can then be cut to fit at once.
  // Without the answer by then, the window is fitted once it is framed.
  if (s.resizable && s.decorations) {
    gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(window_, "property-notify-event", G_CALLBACK(on_property), this);
    gtk_widget_realize(window_);
    request_frame_extents(gtk_widget_get_window(window_));
  }
  g_signal_connect(view_, "draw", G_CALLBACK(on_view_draw), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  if (!s.url.empty()) webkit_web_view_load_uri(view_, s.url.c_str());
}

// The middle of the primary monitor's work area, wherever the window
// manager would have put the window.
void GtkWindowImpl::center_on_primary() {
  auto primary = primary_monitor_now();
  if (!primary) return;
  const shell::Rect& area = primary->work_area;
  const double scale = primary->scale_factor > 0 ? primary->scale_factor : 1.0;
  const auto width = static_cast<std::int64_t>(std::lround(settings().size.width * scale));
  const auto height = static_cast<std::int64_t>(std::lround(settings().size.height * scale));
  move_physical(shell::PhysicalPosition{
      static_cast<std::int32_t>(area.position.x + (static_cast<std::int64_t>(area.size.width) - width) / 2),
      static_cast<std::int32_t>(area.position.y + (static_cast<std::int64_t>(area.size.height) - height) / 2)});
}

int GtkWindowImpl::scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1; }

void GtkWindowImpl::apply_skip_taskbar(bool policy_hides) {
  if (!window_) return;
  const bool see_through = gtk_widget_get_opacity(window_) <= 0.0;
  const bool skip = settings().skip_taskbar || (policy_hides && see_through);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
}

void GtkWindowImpl::deliver_event(std::string name, std::optional<std::string> payload_json) {
  if (!view_) return;
  pending_events_.push_back(PageEvent{std::move(name), std::move(payload_json)});
  if (flush_source_) return;
  // The first thing the loop does next: nothing else gets in between.
  auto* self = new std::weak_ptr<GtkWindowImpl>(std::static_pointer_cast<GtkWindowImpl>(shared_from_this()));
  flush_source_ = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        if (auto w = static_cast<std::weak_ptr<GtkWindowImpl>*>(data)->lock()) {
          w->flush_source_ = 0;
          w->flush_events();
        }
        return G_SOURCE_REMOVE;
      },
      self, [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowImpl>*>(data); });
}

void GtkWindowImpl::flush_events() {
  if (flush_source_) {
    g_source_remove(std::exchange(flush_source_, 0));
  }
  if (pending_events_.empty() || !view_) return;
  // Floating: the send takes the message.
  webkit_web_view_send_message_to_page(view_, events_message(std::exchange(pending_events_, {})), nullptr, nullptr,
                                       nullptr);
}

void GtkWindowImpl::evaluate(const std::string& script) {
  if (!view_) return;
  flush_events();
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The page hears what was sent before; the destroy signal then reports the
// window gone.
void GtkWindowImpl::destroy_impl() {
  if (!window_) return;
  flush_events();
  gtk_widget_destroy(window_);
}

shell::PhysicalSize GtkWindowImpl::inner_size_now() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  const int s = scale();
  return shell::PhysicalSize{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
}

// Until the window manager has placed the shown window, GDK finds it where
// the window manager keeps it meanwhile (the corner of the screen, or the
// asked place less the frame): the window is where it was asked to go.
shell::PhysicalPosition GtkWindowImpl::outer_position_now() const {
  const int s = scale();
  if (asked_position_) return shell::PhysicalPosition{asked_position_->x * s, asked_position_->y * s};
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window && gtk_widget_get_mapped(window_)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    return shell::PhysicalPosition{frame.x * s, frame.y * s};
  }
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return shell::PhysicalPosition{x * s, y * s};
}

void GtkWindowImpl::resize_physical(shell::PhysicalSize size) {
  const int s = scale();
  resize_logical(std::max(1, static_cast<int>(size.width) / s), std::max(1, static_cast<int>(size.height) / s));
}

void GtkWindowImpl::resize_logical(int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  asked_size_ = GtkRequisition{width, height};
  if (!settings().resizable) fix_size(width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void GtkWindowImpl::fix_size(int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = std::max(1, width);
  geometry.min_height = geometry.max_height = std::max(1, height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Only a compositing manager makes a window see-through: without one, what
// the page leaves clear comes out black (or as whatever was drawn there
// last), and a popup shows only the parts its page paints. So a transparent
// window is clear while the screen is composited, and has the page's usual
// opaque background otherwise; it follows the screen as a compositing manager
// comes or goes.
void GtkWindowImpl::apply_transparency() {
  if (!window_ || !view_ || !settings().transparent) return;
  const bool see_through = gdk_screen_is_composited(gtk_widget_get_screen(window_)) &&
                           gtk_widget_get_visual(window_) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
  gtk_widget_set_app_paintable(window_, see_through);
  const GdkRGBA clear{0, 0, 0, 0};
  const GdkRGBA opaque{1, 1, 1, 1};
  webkit_web_view_set_background_color(view_, see_through ? &clear : &opaque);
  gtk_widget_queue_draw(window_);
}

// The configured limits, with the minimum cut down to what the window's
// monitor can hold: its work area less the window manager's frame. A minimum
// taller than a small screen's work area would keep the window from ever
// fitting on it.
void GtkWindowImpl::apply_size_limits() {
  if (!window_ || !settings().resizable) return;
  const shell::WindowSettings& s = settings();
  GdkGeometry geometry{};
  int hints = 0;
  if (s.min_size) {
    geometry.min_width = round_px(s.min_size->width);
    geometry.min_height = round_px(s.min_size->height);
    if (auto area = work_area_now()) {
      const work_area::Size minimum =
          work_area::fit_minimum({geometry.min_width, geometry.min_height}, area_of(*area),
                                 frame_size(frame_now().value_or(FrameExtents{}), scale()));
      geometry.min_width = minimum.width;
      geometry.min_height = minimum.height;
    }
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_size) {
    geometry.max_width = round_px(s.max_size->width);
    geometry.max_height = round_px(s.max_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (!hints) return;
  // Told again only when they change: each telling is a round with the
  // window manager.
  const std::array<int, 5> limits{hints, geometry.min_width, geometry.min_height, geometry.max_width,
                                  geometry.max_height};
  if (limits == applied_limits_) return;
  applied_limits_ = limits;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// The work area, in GDK's units, of the monitor the window is on, or is to
// show on: where it was asked to go, else where GDK has it, else the primary.
// On Wayland the compositor puts the window where it likes, and tells the
// program neither the place nor its panels: the output the window is on (or
// the primary before it is on one), less room for the panels.
std::optional<GdkRectangle> GtkWindowImpl::work_area_now() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = nullptr;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  const bool wayland = compositor_places(window_);
  if (asked_position_ && !wayland)
    monitor = gdk_display_get_monitor_at_point(display, asked_position_->x, asked_position_->y);
  else if (gdk_window)
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  if (!wayland) {
    gdk_monitor_get_workarea(monitor, &area);
    return area;
  }
  gdk_monitor_get_geometry(monitor, &area);
  const work_area::Area room = work_area::output_less_panels(area_of(area));
  return GdkRectangle{room.x, room.y, room.width, room.height};
}

// The window manager's frame around the window, in X pixels: as the window
// manager announced it, else as it framed the mapped window, else the frame
// it last had; none while the window manager never said. A window manager
// may empty its announcement (openbox does) or drop it when the window is
// withdrawn, and the window shows again before it is framed anew: it gets
// the frame it had. An undecorated window gets none. On Wayland the frame
// is the title bar GTK draws, in the same pixels (GDK's units times the
// scale).
std::optional<FrameExtents> GtkWindowImpl::frame_now() {
  if (!settings().decorations) return FrameExtents{};
  if (compositor_places(window_)) {
    const FrameExtents drawn = client_side_frame(GTK_WINDOW(window_));
    const int s = scale();
    return FrameExtents{drawn.left * s, drawn.right * s, drawn.top * s, drawn.bottom * s};
  }
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) return std::nullopt;
  if (auto announced = announced_frame_extents(gdk_window); announced && (!is_empty(*announced) || !last_frame_)) {
    if (!is_empty(*announced)) last_frame_ = announced;
    return announced;
  }
  if (gtk_widget_get_mapped(window_)) {
    GdkRectangle outer{};
    gdk_window_get_frame_extents(gdk_window, &outer);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    const int width = gdk_window_get_width(gdk_window), height = gdk_window_get_height(gdk_window);
    if (outer.width != width || outer.height != height) {  // framed
      const int s = scale();
      last_frame_ = FrameExtents{(x - outer.x) * s, (outer.x + outer.width - x - width) * s, (y - outer.y) * s,
                                 (outer.y + outer.height - y - height) * s};
    }
  }
  return last_frame_;
}

// Cuts a size of the window to what the work area of its monitor holds with
// the frame around it, and moves the window into that area when its place is
// known: where it was asked to go, else, once `placed`, where the window
// manager put it. A window taller than the area runs under a panel, its title
// bar or its lower edge out of reach. One the user maximized or made full
// screen is the window manager's to fit. On Wayland the compositor places
// every window and the size is all the program has: a window of a fixed
// size (a popup) is cut too. True when the window was moved.
bool GtkWindowImpl::fit_into_work_area(GtkRequisition size, bool placed) {
  if (!window_) return false;
  const bool wayland = compositor_places(window_);
  if (!settings().resizable && !wayland) return false;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window && (gdk_window_get_state(gdk_window) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)))
    return false;
  const auto found = work_area_now();
  if (!found) return false;
  const work_area::Area area = area_of(*found);
  const work_area::Size frame = frame_size(frame_now().value_or(FrameExtents{}), scale());
  apply_size_limits();
  const work_area::Size cut = work_area::fit_size({size.width, size.height}, area, frame);
  const GtkRequisition fitted{cut.width, cut.height};
  if (fitted.width != size.width || fitted.height != size.height) {
    if (!settings().resizable) fix_size(fitted.width, fitted.height);
    gtk_window_resize(GTK_WINDOW(window_), fitted.width, fitted.height);
  }
  asked_size_ = fitted;
  if (wayland) return false;

  std::optional<GdkPoint> now;  // the frame's corner where the window manager put it
  if (placed && gdk_window) {
    GdkRectangle outer{};
    gdk_window_get_frame_extents(gdk_window, &outer);
    now = GdkPoint{outer.x, outer.y};
  }
  // The place asked for wins over the window manager's: a window manager
  // that put the window elsewhere (its own centred place) had no say in the
  // place the user left the window at last time.
  const std::optional<GdkPoint> from = asked_position_ ? asked_position_ : now;
  if (!from) return false;  // the window manager places it, inside the area
  const work_area::Point to = work_area::fit_position({from->x, from->y}, cut, frame, area);
  const GdkPoint current = now.value_or(*from);
  if (to.x == current.x && to.y == current.y) return false;
  place(to.x, to.y);
  return true;
}

// Every way of showing the window comes here first while it is hidden: it
// shows at the size GTK is to ask for (the default, the last one asked for or
// the user's), fitted to the work area, and is fitted again once framed and
// placed, in case the frame was not known yet or the window manager placed
// the window elsewhere.
void GtkWindowImpl::prepare_to_show() {
  if (!window_ || gtk_widget_get_visible(window_)) return;
  GtkRequisition size{};
  gtk_window_get_size(GTK_WINDOW(window_), &size.width, &size.height);
  fit_into_work_area(size, false);
  // On Wayland the output the window is on is known once it is on screen.
  fit_when_framed_ = settings().resizable || compositor_places(window_);
}

// From the size last asked for: until the window manager's answer to that
// arrives, GDK still has the size the window was made with. Where GDK finds
// a frame that is not placed yet says nothing (a window manager frames a new
// window in a corner of the screen first), so both the fit and the asked
// place wait for the window to be viewable.
void GtkWindowImpl::fit_if_framed() {
  if (!window_ || (!fit_when_framed_ && !asked_position_)) return;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window || !gtk_widget_get_visible(window_) || !is_viewable(gdk_window)) return;
  if (fit_when_framed_ && asked_size_ && frame_now()) {
    fit_when_framed_ = false;
    if (fit_into_work_area(*asked_size_, true)) return;  // asked to go elsewhere: placed anew
  }
  asked_position_.reset();
}

void GtkWindowImpl::place(int x, int y) {
  asked_position_ = GdkPoint{x, y};
  gtk_window_move(GTK_WINDOW(window_), x, y);
}

void GtkWindowImpl::move_physical(shell::PhysicalPosition position) {
  const int s = scale();
  place(position.x / s, position.y / s);
}

// ---- requests (main thread, the window present) ------------------------------

Status GtkWindowImpl::show_impl() {
  prepare_to_show();
  gtk_widget_show(window_);
  return {};
}

Status GtkWindowImpl::hide_impl() {
  fit_when_framed_ = false;
  gtk_widget_hide(window_);
  return {};
}

// A hidden window is shown and focused. A minimized one is shown but not
// restored: unminimize is a request of its own, and presenting it would
// deiconify it.
Status GtkWindowImpl::set_focus_impl() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED)) {
    gtk_widget_show(window_);
    return {};
  }
  prepare_to_show();
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

// The desktop's request: presenting the window restores it too, and the
// proof it came with lets a window manager that prevents focus stealing
// bring it forward: on X11 the time of the user's action (in the startup
// id, or the request's own) stands for it, on Wayland the token.
Status GtkWindowImpl::present_impl(const shell::ActionProof& proof) {
  // A window closed while minimized is mapped again minimized (GTK keeps
  // the state it left in), and a present would only ask for attention:
  // the request is for the window itself, restored. Restored and fitted
  // before it takes the proof: for a startup id that is a time alone
  // ("_TIME<t>", no launcher's name before it) GTK presents the window
  // itself there, and maps it as it is at that moment.
  if (!gtk_widget_get_visible(window_)) {
    gtk_window_deiconify(GTK_WINDOW(window_));
    prepare_to_show();
  }
  hand_proof_to(GTK_WINDOW(window_), proof);
  gtk_window_present_with_time(GTK_WINDOW(window_), proof.timestamp);
  return {};
}

Status GtkWindowImpl::unminimize_impl() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Status GtkWindowImpl::minimize_impl() {
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Status GtkWindowImpl::set_size_impl(shell::LogicalSize size) {
  resize_logical(round_px(size.width), round_px(size.height));
  return {};
}

Status GtkWindowImpl::set_physical_size_impl(shell::PhysicalSize size) {
  resize_physical(size);
  return {};
}

Status GtkWindowImpl::set_position_impl(shell::LogicalPosition position) {
  place(round_px(position.x), round_px(position.y));
  return {};
}

Status GtkWindowImpl::set_physical_position_impl(shell::PhysicalPosition position) {
  move_physical(position);
  return {};
}

Status GtkWindowImpl::set_title_impl(std::string title) {
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  return {};
}

Status GtkWindowImpl::set_opacity_impl(double alpha) {
  gtk_widget_set_opacity(window_, alpha);
  // Whether the taskbar lists the window depends on whether it is seen.
  if (auto core = this->core()) apply_skip_taskbar(core->policy_hides_taskbar());
  return {};
}

Status GtkWindowImpl::set_ignore_cursor_events_impl(bool ignore) {
  // An empty input shape lets every click through to what lies below;
  // no shape restores the whole window.
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window_, nullptr);
  }
  return {};
}

Status GtkWindowImpl::set_always_on_top_impl(bool on_top) {
  gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
  return {};
}

// Shown and raised without the focus: the window manager is told not to
// focus it on mapping, then the window's own choice is put back.
Status GtkWindowImpl::order_front_impl() {
  GtkWindow* win = GTK_WINDOW(window_);
  const gboolean focus_on_map = gtk_window_get_focus_on_map(win);
  gtk_window_set_focus_on_map(win, FALSE);
  prepare_to_show();
  gtk_widget_show(window_);
  gtk_window_set_focus_on_map(win, focus_on_map);
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) gdk_window_raise(gdk_window);
  return {};
}

Status GtkWindowImpl::set_accept_focus_impl(bool accept) {
  gtk_window_set_accept_focus(GTK_WINDOW(window_), accept);
  return {};
}

Status GtkWindowImpl::navigate_impl(std::string url) {
  flush_events();
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

Status GtkWindowImpl::eval_impl(std::string script) {
  evaluate(script);
  return {};
}

Status GtkWindowImpl::open_devtools_impl() {
  webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  return {};
}

Status GtkWindowImpl::toggle_devtools_impl() {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
  else webkit_web_inspector_show(inspector);
  return {};
}

Status GtkWindowImpl::toggle_maximize_impl() {
  GtkWindow* win = GTK_WINDOW(window_);
  if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
  else gtk_window_maximize(win);
  return {};
}

Status GtkWindowImpl::start_dragging_impl() {
  GdkDevice* pointer = default_pointer();
  if (!pointer) return fail("there is no pointer to drag with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}

// ---- queries (main thread, the window present) -------------------------------

Result<bool> GtkWindowImpl::is_visible_impl() { return static_cast<bool>(gtk_widget_get_visible(window_)); }

Result<bool> GtkWindowImpl::is_minimized_impl() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// GDK's state, which changes as the window manager's word arrives: GTK's
// own flag follows only with the state event, after the configure event of
// the same change, so a Resized heard for a maximize still read "not
// maximized" and the maximized size was remembered as the normal one
// (GNOME's window manager on Wayland maximizes a large new window at once).
Result<bool> GtkWindowImpl::is_maximized_impl() {
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_))
    return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
}

Result<bool> GtkWindowImpl::is_focused_impl() { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_))); }

Result<shell::PhysicalSize> GtkWindowImpl::inner_size_impl() { return inner_size_now(); }

Result<shell::PhysicalSize> GtkWindowImpl::outer_size_impl() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window || !gtk_widget_get_mapped(window_)) return inner_size_now();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  const int s = scale();
  return shell::PhysicalSize{static_cast<std::uint32_t>(frame.width * s), static_cast<std::uint32_t>(frame.height * s)};
}

Result<shell::PhysicalPosition> GtkWindowImpl::outer_position_impl() { return outer_position_now(); }

Result<double> GtkWindowImpl::scale_factor_impl() { return static_cast<double>(scale()); }

Result<std::optional<shell::Monitor>> GtkWindowImpl::current_monitor_impl() { return monitor_of(GTK_WINDOW(window_)); }

Result<std::string> GtkWindowImpl::url_impl() {
  const char* uri = webkit_web_view_get_uri(view_);
  return std::string(uri ? uri : "");
}

Result<std::string> GtkWindowImpl::title_impl() {
  const char* t = gtk_window_get_title(GTK_WINDOW(window_));
  return std::string(t ? t : "");
}

Result<shell::WindowTraits> GtkWindowImpl::traits_impl() {
  GtkWindow* win = GTK_WINDOW(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  shell::WindowTraits t;
  t.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  t.decorated = gtk_window_get_decorated(win);
  t.closable = gtk_window_get_deletable(win);
  t.enabled = gtk_widget_get_sensitive(window_);
  t.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) || settings().always_on_top;
  t.theme = dark_theme() ? shell::Theme::Dark : shell::Theme::Light;
  t.position_known = !compositor_places(window_);
  if (gdk) {
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    t.inner_position = {x * scale(), y * scale()};
  } else {
    t.inner_position = outer_position_now();
  }
  return t;
}

Result<shell::Rect> GtkWindowImpl::webview_bounds_impl() {
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
  const int s = scale();
  return shell::Rect{{x * s, y * s},
                     {static_cast<std::uint32_t>(std::max(a.width, 0) * s), static_cast<std::uint32_t>(std::max(a.height, 0) * s)}};
}

// ---- signals (main thread) --------------------------------------------------

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (auto core = w->core()) core->request_close(*w);
  return TRUE;  // the close request ends the window unless the program keeps it
}

void GtkWindowImpl::on_destroy(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (w->monitor_watch_) stop_watching_monitors(std::exchange(w->monitor_watch_, 0));
  if (w->composited_handler_)
    g_signal_handler_disconnect(gtk_widget_get_screen(widget), std::exchange(w->composited_handler_, 0));
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (auto core = w->core()) core->window_gone(*w);
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  auto core = w->core();
  if (!core || !w->window_) return FALSE;
  const shell::PhysicalPosition position = w->outer_position_now();
  const shell::PhysicalSize size = w->inner_size_now();
  if (position.x != w->last_position_.x || position.y != w->last_position_.y) {
    w->last_position_ = position;
    shell::WindowEvent event = window_event(shell::WindowEventKind::Moved);
    event.position = position;
    core->deliver_window_event(*w, event);
  }
  if (size.width != w->last_size_.width || size.height != w->last_size_.height) {
    w->last_size_ = size;
    shell::WindowEvent event = window_event(shell::WindowEventKind::Resized);
    event.size = size;
    core->deliver_window_event(*w, event);
  }
  // Mapped, framed, or on another monitor: the minimum may have to give way.
  if (w->settings().min_size) w->apply_size_limits();
  w->fit_if_framed();
  return FALSE;
}

gboolean GtkWindowImpl::on_property(GtkWidget*, GdkEventProperty* event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!is_frame_extents_change(event)) return FALSE;
  w->apply_size_limits();
  w->fit_if_framed();
  return FALSE;
}

gboolean GtkWindowImpl::on_shown(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->fit_if_framed();
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (auto core = w->core()) {
    shell::WindowEvent event = window_event(focus->in ? shell::WindowEventKind::Focused : shell::WindowEventKind::Unfocused);
    event.focused = focus->in != 0;
    core->deliver_window_event(*w, event);
  }
  return FALSE;
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (auto core = w->core()) core->deliver_window_event(*w, window_event(shell::WindowEventKind::ScaleFactorChanged));
}

void GtkWindowImpl::on_realize(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Which title-bar buttons the window manager offers.
  int functions = GDK_FUNC_MOVE;
  if (w->settings().resizable) functions |= GDK_FUNC_RESIZE;
  if (w->settings().minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (w->settings().maximizable && w->settings().resizable) functions |= GDK_FUNC_MAXIMIZE;
  if (w->settings().closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

// The engine paints nothing where only part of the view is to be redrawn.
// That is what an exposure asks for: a menu, a dialog or another program's
// window gone from over the view, on a screen without a compositing manager,
// left the window's grey background there until the page next changed. A
// partial redraw is followed by a whole one (the page's own changes redraw
// the whole view already), and only one: whatever that redraw comes out as,
// it asks for no other.
gboolean GtkWindowImpl::on_view_draw(GtkWidget* view, cairo_t* cr, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (std::exchange(w->whole_redraw_queued_, false)) return FALSE;
  GdkRectangle clip{};
  if (gdk_cairo_get_clip_rectangle(cr, &clip) &&
      (clip.width < gtk_widget_get_allocated_width(view) || clip.height < gtk_widget_get_allocated_height(view))) {
    w->whole_redraw_queued_ = true;
    gtk_widget_queue_draw(view);
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  auto core = w->core();
  if (!core) return FALSE;
  return handle_line_request(*core, *w, message) || handle_page_call(*core, *w, message);
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // The document a line was made for has gone: the next one asks for its own.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (auto core = w->core()) core->close_page_line(w->label());
}

gboolean GtkWindowImpl::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  const bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request);
  const bool devices = WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
  if (!media && !devices) return FALSE;  // the engine's own answer (a refusal)
  bool allowed = false;
  auto core = w->core();
  auto policy = core ? core->state().try_get<shell::AudioCapturePolicy>() : nullptr;
  if (policy && policy->allows) {
    // The engine names no requesting frame: the page's own origin is judged,
    // and the web-process extension keeps frames of other origins from asking.
    const char* uri = webkit_web_view_get_uri(view);
    allowed = policy->allows(w->label(), util::origin_of(uri ? uri : ""));
  }
  if (allowed && media) {
    auto* um = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Audio only: no call of the program asks for a camera or the screen.
    allowed = webkit_user_media_permission_is_for_audio_device(um) &&
              !webkit_user_media_permission_is_for_video_device(um) &&
              !webkit_user_media_permission_is_for_display_device(um);
  }
  if (allowed) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

// The program may show a page of its own in place of the engine's error
// page; returning TRUE keeps the engine's from showing.
gboolean GtkWindowImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  auto core = w->core();
  if (!core || !core->definition().on_load_failed) return FALSE;
  shell::LoadFailure failure{w->label(), uri ? uri : "", load_failure_kind(error)};
  auto page = core->definition().on_load_failed(core->handle(), failure);
  if (!page) return FALSE;
  (void)shell::ShellWindow(w->shared_from_this()).navigate(*page);
  return TRUE;
}

}  // namespace selka::backends::gtk
