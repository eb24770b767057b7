#include "backends/gtk/gtk_core.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "runtime/runtime.hpp"
#include "backends/gtk/bridge.hpp"
#include "backends/gtk/dialogs.hpp"
#include "shell/default_menu.hpp"
#include "backends/gtk/gtk_window.hpp"
#include "backends/gtk/menu.hpp"
#include "backends/gtk/monitors.hpp"
#include "backends/gtk/tray.hpp"
#include "backends/gtk/web_context.hpp"
#include "backends/gtk/x11_focus.hpp"
#include "util/paths.hpp"

namespace selka::backends::gtk {

namespace {

// The program's icon in the desktop's theme is named like its identifier.
std::string tray_fallback_icon(const shell::AppDefinition& def) { return def.config ? def.config->identifier : std::string(); }

// Every window without an icon of its own shows the program's: GTK hands it
// to the window manager (_NET_WM_ICON). An X11 property holds at most 262144
// values, which the full image alone fills, and GDK stops at the first image
// that does not fit: the smaller sizes come first, the full image last. The
// full image holds the lent pixels without a copy.
constexpr int kWindowIconSides[] = {16, 24, 32, 48, 64, 128, 256};
void set_default_window_icon(const shell::ConfigView& config) {
  const auto width = static_cast<int>(config.window_icon_width);
  const auto height = static_cast<int>(config.window_icon_height);
  if (width <= 0 || height <= 0 || config.window_icon.size() != static_cast<std::size_t>(width) * height * 4) return;
  GdkPixbuf* full = gdk_pixbuf_new_from_data(config.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height,
                                             width * 4, nullptr, nullptr);
  GList* icons = nullptr;
  for (int side : kWindowIconSides)
    if (side < width && side < height)
      icons = g_list_append(icons, gdk_pixbuf_scale_simple(full, side, side, GDK_INTERP_HYPER));
  icons = g_list_append(icons, full);
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// The About panel's picture: the default window icon at the size of a logo
// (GTK would show the first image of the list as it is); none when there
// is no icon.
constexpr int kAboutLogoSide = 128;
glib::ObjectRef<GdkPixbuf> about_logo() {
  GList* icons = gtk_window_get_default_icon_list();
  GdkPixbuf* largest = nullptr;
  for (GList* l = icons; l; l = l->next)
    if (!largest || gdk_pixbuf_get_width(GDK_PIXBUF(l->data)) > gdk_pixbuf_get_width(largest))
      largest = GDK_PIXBUF(l->data);
  glib::ObjectRef<GdkPixbuf> logo;
  if (largest) logo = glib::adopt_ref(gdk_pixbuf_scale_simple(largest, kAboutLogoSide, kAboutLogoSide, GDK_INTERP_HYPER));
  g_list_free(icons);
  return logo;
}

}  // namespace

GtkCore* gtk_core_of(const shell::ShellHandle& handle) { return dynamic_cast<GtkCore*>(handle.core().get()); }

GdkDevice* default_pointer() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

GtkCore::GtkCore(shell::AppDefinition def)
    : shell::CoreBase(std::move(def)),
      queue_(std::make_shared<MainQueue>()),
      loop_(g_main_loop_new(nullptr, FALSE)),
      tray_(std::make_unique<TrayHost>(tray_fallback_icon(definition()))) {}

GtkCore::~GtkCore() {
  // The last handle may go on any thread, where WebKit and GTK objects must
  // not be touched: what release_native() did not give back is left to the
  // ending process.
  (void)menu_bar_.release();
  (void)accel_group_.release();
  (void)context_.release();
}

void GtkCore::release_native() {
  tray_ = std::make_unique<TrayHost>(tray_fallback_icon(definition()));
  menu_bar_.reset();
  accel_group_.reset();
  context_.reset();
}

// ---- building and running ------------------------------------------------------

Status GtkCore::build() {
  queue_->bind_current_thread();
  if (!definition().config) return fail("the application has no configuration");
  load_window_state();
  set_default_window_icon(*definition().config);
  if (auto ok = build_context(); !ok) return ok;
  if (auto ok = build_menu(); !ok) return ok;
  return create_main_window();
}

Status GtkCore::build_context() {
  auto context = create_web_context(self());
  if (!context) return std::unexpected(context.error());
  context_ = std::move(*context);
  return {};
}

Status GtkCore::build_menu() {
  const shell::AppDefinition& def = definition();
  if (!def.build_menu) return {};
  auto menu = def.build_menu(handle(), shell::default_menu(def.config->product_name));
  if (!menu) return std::unexpected(menu.error());
  accel_group_ = glib::adopt_ref(gtk_accel_group_new());
  std::weak_ptr<GtkCore> weak = self();
  auto bar = build_menu_bar(*menu, accel_group_.get(), [weak](const std::string& id) {
    if (auto core = weak.lock()) core->activate_menu_item(id);
  });
  if (!bar) return std::unexpected(bar.error());
  menu_bar_ = std::move(*bar);
  return {};
}

void GtkCore::pump_loop() { g_main_loop_run(loop_.get()); }

void GtkCore::quit_loop() { g_main_loop_quit(loop_.get()); }

void GtkCore::close_queue() {
  queue_->close();
  dismiss_dialogs();
}

// ---- windows --------------------------------------------------------------------

std::shared_ptr<GtkWindowImpl> GtkCore::find_window(std::string_view label) {
  return find_window_as<GtkWindowImpl>(label);
}

std::vector<std::shared_ptr<GtkWindowImpl>> GtkCore::windows_snapshot() { return windows_as<GtkWindowImpl>(); }

Result<std::shared_ptr<shell::WindowBase>> GtkCore::build_window_impl(const shell::WindowSettings& settings) {
  auto window = std::make_shared<GtkWindowImpl>(self(), settings);
  // The application menu belongs to the configured main window.
  glib::ObjectRef<GtkWidget> menu_bar;
  if (menu_bar_ && settings.label == definition().config->main_window.label) menu_bar = std::move(menu_bar_);
  window->build(context_.get(), menu_bar.get(), menu_bar ? accel_group_.get() : nullptr);
  menu_bar.reset();  // the window holds it now
  window->apply_skip_taskbar(policy_hides_taskbar());
  return window;
}

void GtkCore::apply_saved_geometry_impl(shell::WindowBase& window, const shell::SavedGeometry& saved) {
  auto& w = static_cast<GtkWindowImpl&>(window);
  w.resize_physical(shell::PhysicalSize{saved.width, saved.height});
  w.move_physical(shell::PhysicalPosition{saved.x, saved.y});
}

// The launcher that started this process waits for the start to end: a
// window that shows ends it as it maps (GTK), a start that shows none (in
// the background, at login or for a search) ends it here.
void GtkCore::ready_impl() {
  for (const auto& w : windows_snapshot())
    if (w->gtk_window() && gtk_widget_get_visible(GTK_WIDGET(w->gtk_window()))) return;
  gdk_notify_startup_complete();
}

bool GtkCore::policy_hides_taskbar() const { return policy_.load() != shell::ActivationPolicy::Regular; }

GtkWindow* GtkCore::dialog_parent() {
  if (!definition().config) return nullptr;
  auto main = find_window(definition().config->main_window.label);
  if (!main || !main->gtk_window() || !gtk_widget_get_visible(GTK_WIDGET(main->gtk_window()))) return nullptr;
  return main->gtk_window();
}

// ---- events ----------------------------------------------------------------------

void GtkCore::deliver_event_impl(std::optional<std::string> label, std::string name,
                                 std::optional<std::string> payload_json) {
  for (const auto& w : windows_snapshot())
    if (!label || w->label() == *label) w->deliver_event(name, payload_json);
}

void GtkCore::menu_action_impl(std::string_view action, const std::shared_ptr<shell::WindowBase>& focused_base) {
  if (action == "about") {
    show_about();
    return;
  }
  // The editing items act on the focused window's page.
  if (!focused_base) return;
  auto focused = std::static_pointer_cast<GtkWindowImpl>(focused_base);
  static constexpr std::pair<std::string_view, const char*> kCommands[] = {
      {"copy", WEBKIT_EDITING_COMMAND_COPY},   {"cut", WEBKIT_EDITING_COMMAND_CUT},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
  };
  for (const auto& [name, command] : kCommands)
    if (name == action) webkit_web_view_execute_editing_command(focused->web_view(), command);
}

// One About panel at a time, closed by its button like GTK's own.
void GtkCore::show_about() {
  if (about_) {
    gtk_window_present(GTK_WINDOW(about_));
    return;
  }
  const std::string name = definition().config->product_name;
  auto logo = about_logo();
  GtkWidget* about = gtk_about_dialog_new();
  g_object_set(about, "program-name", name.c_str(), "version", definition().config->version.c_str(), "title",
               ("About " + name).c_str(), "logo", logo.get(), nullptr);
  if (GtkWindow* parent = dialog_parent()) {
    gtk_window_set_transient_for(GTK_WINDOW(about), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  }
  about_ = about;
  track_dialog(about);
  g_signal_connect(about, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                   nullptr);
  g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer core) { static_cast<GtkCore*>(core)->about_ = nullptr; }),
                   this);
  attach_to_parent_top(GTK_WINDOW(about));
  gtk_window_present(GTK_WINDOW(about));
}

// ---- monitors, the tray, the application's standing ---------------------------

Result<std::vector<shell::Monitor>> GtkCore::monitors_impl() { return list_monitors(); }

Result<std::optional<shell::Monitor>> GtkCore::primary_monitor_impl() { return primary_monitor_now(); }

Result<std::optional<shell::Monitor>> GtkCore::monitor_from_point_impl(double x, double y) { return monitor_at_point(x, y); }

// The indicator protocol does not say where the icon is drawn.
std::optional<shell::TrayIconInfo> GtkCore::find_tray_icon_impl(const std::string& id) {
  if (!tray_->contains(id)) return std::nullopt;
  return shell::TrayIconInfo{id, std::nullopt};
}

Status GtkCore::set_activation_policy_impl(shell::ActivationPolicy policy) {
  policy_ = policy;
  const bool hides = policy_hides_taskbar();
  for (const auto& w : windows_snapshot()) w->apply_skip_taskbar(hides);
  return {};
}

// X11 has no application activation to give up: the focus is taken from
// whichever of our windows holds it (the window manager may still move it).
Status GtkCore::deactivate_app_impl() {
  for (const auto& w : windows_snapshot())
    if (w->gtk_window() && gtk_window_is_active(w->gtk_window()))
      release_input_focus(gtk_widget_get_display(GTK_WIDGET(w->gtk_window())));
  return {};
}

Status GtkCore::clear_browsing_data_impl() {
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context_.get());
  webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace selka::backends::gtk
