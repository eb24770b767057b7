#include "backends/gtk/gtk_core.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "runtime/runtime.hpp"
#include "backends/gtk/bridge.hpp"
#include "shell/deep_link_filter.hpp"
#include "shell/default_menu.hpp"
#include "backends/gtk/gtk_window.hpp"
#include "backends/gtk/menu.hpp"
#include "backends/gtk/monitors.hpp"
#include "backends/gtk/tray.hpp"
#include "backends/gtk/web_context.hpp"
#include "backends/gtk/window_state.hpp"
#include "backends/gtk/x11_focus.hpp"
#include "util/paths.hpp"

namespace selka::backends::gtk {

namespace {

std::optional<std::filesystem::path> window_state_path() {
  auto dir = util::application_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kWindowStateFile;
}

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

GtkCore::GtkCore(shell::AppDefinition def)
    : def_(std::move(def)),
      queue_(std::make_shared<MainQueue>()),
      loop_(g_main_loop_new(nullptr, FALSE)),
      tray_(std::make_unique<TrayHost>(tray_fallback_icon(def_))),
      window_state_(std::make_unique<WindowStateFile>(window_state_path())),
      deep_links_(def_) {}

GtkCore::~GtkCore() {
  // The last handle may go on any thread, where WebKit and GTK objects must
  // not be touched: what release_native() did not give back is left to the
  // ending process.
  (void)menu_bar_.release();
  (void)accel_group_.release();
  (void)context_.release();
}

void GtkCore::release_native() {
  tray_ = std::make_unique<TrayHost>(tray_fallback_icon(def_));
  menu_bar_.reset();
  accel_group_.reset();
  context_.reset();
}

// ---- building and running ------------------------------------------------------

Status GtkCore::build() {
  queue_->bind_current_thread();
  if (!def_.config) return fail("the application has no configuration");
  window_state_->load();
  set_default_window_icon(*def_.config);
  if (auto ok = build_context(); !ok) return ok;
  if (auto ok = build_menu(); !ok) return ok;
  auto main = shell::main_window_settings(*def_.config);
  if (!main) return std::unexpected(main.error());
  if (auto created = create_window(*main); !created) return std::unexpected(created.error());
  return {};
}

Status GtkCore::build_context() {
  auto context = create_web_context(shared_from_this());
  if (!context) return std::unexpected(context.error());
  context_ = std::move(*context);
  return {};
}

Status GtkCore::build_menu() {
  if (!def_.build_menu) return {};
  auto menu = def_.build_menu(handle(), shell::default_menu(def_.config->product_name));
  if (!menu) return std::unexpected(menu.error());
  accel_group_ = glib::adopt_ref(gtk_accel_group_new());
  std::weak_ptr<GtkCore> weak = weak_from_this();
  auto bar = build_menu_bar(*menu, accel_group_.get(), [weak](const std::string& id) {
    if (auto core = weak.lock()) core->activate_menu_item(id);
  });
  if (!bar) return std::unexpected(bar.error());
  menu_bar_ = std::move(*bar);
  return {};
}

int GtkCore::run_loop() {
  // The start-up hook runs once the loop is ready, as its first task.
  queue_->post([self = shared_from_this()] {
    if (self->def_.setup) self->def_.setup(self->handle());
    if (self->def_.on_run_event) self->def_.on_run_event(self->handle(), shell::RunEvent{.kind = shell::RunEventKind::Ready});
  });
  if (!exiting_.load()) g_main_loop_run(loop_.get());
  exiting_ = true;

  // The loop is over: other threads can no longer post, and whoever waits on
  // a dialog or a queued task wakes up.
  queue_->close();
  dismiss_dialogs();

  // The services see the exit first: the window state is written and the
  // single-instance claim given up.
  if (def_.window_state_filter) {
    for (const auto& w : windows_snapshot()) {
      if (!w->gtk_window() || !def_.window_state_filter(w->label())) continue;
      const shell::PhysicalSize size = w->inner_size_now();
      const shell::PhysicalPosition position = w->outer_position_now();
      window_state_->put(w->label(), SavedGeometry{size.width, size.height, position.x, position.y});
    }
    if (auto saved = window_state_->save(); !saved)
      std::fprintf(stderr, "selka: cannot write the window state: %s\n", saved.error().c_str());
  }
  if (release_instance_) release_instance_();
  if (def_.on_run_event) def_.on_run_event(handle(), shell::RunEvent{.kind = shell::RunEventKind::Exit});
  shut_down_windows();
  return exit_code_.load();
}

void GtkCore::shut_down_windows() {
  shutting_down_ = true;
  for (const auto& w : windows_snapshot()) w->destroy();
  // Let GTK finish the destruction before a restart replaces the process.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

void GtkCore::exit(int code) {
  exit_code_ = code;
  auto quit = [self = shared_from_this()] {
    if (self->exiting_.exchange(true)) return;
    if (self->def_.on_run_event) self->def_.on_run_event(self->handle(), shell::RunEvent{.kind = shell::RunEventKind::ExitRequested});
    self->dismiss_dialogs();
    g_main_loop_quit(self->loop_.get());
  };
  if (queue_->on_main_thread()) quit();
  else queue_->post(std::move(quit));
}

void GtkCore::restart() {
  restart_requested_ = true;
  exit(0);
}

// ---- windows --------------------------------------------------------------------

std::optional<shell::ShellWindow> GtkCore::get_window(std::string_view label) {
  std::lock_guard lock(windows_m_);
  for (const auto& w : windows_)
    if (w->label() == label) return shell::ShellWindow(w);
  return std::nullopt;
}

std::vector<std::string> GtkCore::window_labels() {
  std::lock_guard lock(windows_m_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w->label());
  return labels;
}

std::shared_ptr<GtkWindowImpl> GtkCore::find_window(std::string_view label) {
  std::lock_guard lock(windows_m_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<GtkWindowImpl>> GtkCore::windows_snapshot() {
  std::lock_guard lock(windows_m_);
  return windows_;
}

Result<shell::ShellWindow> GtkCore::create_window(const shell::WindowSettings& settings) {
  if (settings.label.empty()) return fail("a window needs a label");
  shell::WindowSettings resolved = settings;
  if (resolved.url.empty()) resolved.url = def_.config->main_url;
  return on_main<shell::ShellWindow>([self = shared_from_this(), settings = std::move(resolved)]() -> Result<shell::ShellWindow> {
    if (self->find_window(settings.label))
      return std::unexpected("a window with the label `" + settings.label + "` already exists");
    auto window = std::make_shared<GtkWindowImpl>(self->weak_from_this(), settings);
    {
      std::lock_guard lock(self->windows_m_);
      self->windows_.push_back(window);
    }
    // The application menu belongs to the configured main window.
    glib::ObjectRef<GtkWidget> menu_bar;
    if (self->menu_bar_ && settings.label == self->def_.config->main_window.label)
      menu_bar = std::move(self->menu_bar_);
    window->build(self->context_.get(), menu_bar.get(), menu_bar ? self->accel_group_.get() : nullptr);
    menu_bar.reset();  // the window holds it now
    window->apply_skip_taskbar(self->policy_hides_taskbar());
    if (self->def_.window_state_filter && self->def_.window_state_filter(settings.label)) {
      if (auto saved = self->window_state_->get(settings.label)) {
        window->resize_physical(shell::PhysicalSize{saved->width, saved->height});
        window->move_physical(shell::PhysicalPosition{saved->x, saved->y});
      }
    }
    window->show_if_visible();
    return shell::ShellWindow(window);
  });
}

void GtkCore::deliver_window_event(GtkWindowImpl& window, shell::WindowEvent event) {
  if (shutting_down_ || !def_.on_window_event) return;
  def_.on_window_event(handle(), shell::ShellWindow(window.shared_from_this()), event);
}

void GtkCore::window_destroyed(GtkWindowImpl& window) {
  auto self = window.shared_from_this();
  {
    std::lock_guard lock(windows_m_);
    std::erase(windows_, self);
  }
  if (shutting_down_) return;
  deliver_window_event(window, window_event(shell::WindowEventKind::Destroyed));
  // The last window gone ends the application.
  bool none_left = false;
  {
    std::lock_guard lock(windows_m_);
    none_left = windows_.empty();
  }
  if (none_left && !exiting_.load()) exit(0);
}

bool GtkCore::policy_hides_taskbar() const { return policy_.load() != shell::ActivationPolicy::Regular; }

GtkWindow* GtkCore::dialog_parent() {
  if (!def_.config) return nullptr;
  auto main = find_window(def_.config->main_window.label);
  if (!main || !main->gtk_window() || !gtk_widget_get_visible(GTK_WIDGET(main->gtk_window()))) return nullptr;
  return main->gtk_window();
}

// ---- events and main-thread work ---------------------------------------------

Status GtkCore::request(std::move_only_function<Status()> fn) { return shell::request_on_main(*queue_, std::move(fn)); }

Status GtkCore::run_on_main(std::move_only_function<void()> fn) { return shell::post_to_main(*queue_, std::move(fn)); }

bool GtkCore::is_main_thread() const { return queue_->on_main_thread(); }

Status GtkCore::broadcast_event(std::string_view name, std::optional<std::string> payload_json) {
  return deliver_event(std::nullopt, name, std::move(payload_json));
}

Status GtkCore::send_window_event(std::string_view label, std::string_view name,
                                  std::optional<std::string> payload_json) {
  if (!find_window(label)) return fail(shell::kWindowGoneError);
  return deliver_event(std::string(label), name, std::move(payload_json));
}

Status GtkCore::deliver_event(std::optional<std::string> label, std::string_view name,
                              std::optional<std::string> payload_json) {
  if (queue_->closed() && !queue_->on_main_thread()) return fail(shell::kLoopEndedError);
  return request([self = shared_from_this(), label = std::move(label),
                  name = std::string(name), payload_json = std::move(payload_json)]() -> Status {
    for (const auto& w : self->windows_snapshot())
      if (!label || w->label() == *label) w->deliver_event(name, payload_json);
    return {};
  });
}

void GtkCore::activate_menu_item(const std::string& id) {
  auto predefined = shell::predefined_name(id);
  if (!predefined) {
    if (def_.on_menu_event) def_.on_menu_event(handle(), id);
    return;
  }
  const std::string_view name = *predefined;
  if (name == "quit") {
    exit(0);
  } else if (name == "hide") {
    for (const auto& w : windows_snapshot())
      if (w->gtk_window()) gtk_widget_hide(GTK_WIDGET(w->gtk_window()));
  } else if (name == "about") {
    const std::string name = def_.config->product_name;
    auto logo = about_logo();
    gtk_show_about_dialog(dialog_parent(), "program-name", name.c_str(), "version", def_.config->version.c_str(),
                          "title", ("About " + name).c_str(), "logo", logo.get(), nullptr);
  } else {
    edit_focused(name);
  }
}

// The window and editing items act on the focused window and its page.
void GtkCore::edit_focused(std::string_view action) {
  std::shared_ptr<GtkWindowImpl> focused;
  for (const auto& w : windows_snapshot())
    if (w->gtk_window() && gtk_window_is_active(w->gtk_window())) focused = w;
  if (!focused) return;
  if (action == "minimize") {
    gtk_window_iconify(focused->gtk_window());
    return;
  }
  if (action == "close-window") {
    focused->request_close();
    return;
  }
  static constexpr std::pair<std::string_view, const char*> kCommands[] = {
      {"copy", WEBKIT_EDITING_COMMAND_COPY},   {"cut", WEBKIT_EDITING_COMMAND_CUT},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
  };
  for (const auto& [name, command] : kCommands)
    if (name == action) webkit_web_view_execute_editing_command(focused->web_view(), command);
}

// ---- the rest of the seam -------------------------------------------------------

std::vector<shell::Monitor> GtkCore::monitors() {
  auto r = on_main<std::vector<shell::Monitor>>([]() -> Result<std::vector<shell::Monitor>> { return list_monitors(); });
  return r ? std::move(*r) : std::vector<shell::Monitor>{};
}

std::optional<shell::Monitor> GtkCore::primary_monitor() {
  auto r = on_main<std::optional<shell::Monitor>>([]() -> Result<std::optional<shell::Monitor>> { return primary_monitor_now(); });
  return r ? std::move(*r) : std::nullopt;
}

Result<std::vector<shell::Monitor>> GtkCore::query_monitors() {
  return on_main<std::vector<shell::Monitor>>([]() -> Result<std::vector<shell::Monitor>> { return list_monitors(); });
}

Result<std::optional<shell::Monitor>> GtkCore::query_primary_monitor() {
  return on_main<std::optional<shell::Monitor>>([]() -> Result<std::optional<shell::Monitor>> { return primary_monitor_now(); });
}

Result<std::optional<shell::Monitor>> GtkCore::query_monitor_from_point(double x, double y) {
  return on_main<std::optional<shell::Monitor>>([x, y]() -> Result<std::optional<shell::Monitor>> { return monitor_at_point(x, y); });
}

std::optional<shell::TrayIconInfo> GtkCore::find_tray_icon(std::string_view id) {
  auto found = on_main<bool>([self = shared_from_this(), id = std::string(id)]() -> Result<bool> {
    return self->tray_->contains(id);
  });
  if (!found || !*found) return std::nullopt;
  // The indicator protocol does not say where the icon is drawn.
  return shell::TrayIconInfo{std::string(id), std::nullopt};
}

Status GtkCore::set_activation_policy(shell::ActivationPolicy policy) {
  policy_ = policy;
  return request([self = shared_from_this()]() -> Status {
    const bool hides = self->policy_hides_taskbar();
    for (const auto& w : self->windows_snapshot()) w->apply_skip_taskbar(hides);
    return {};
  });
}

// X11 has no application activation to give up: the focus is taken from
// whichever of our windows holds it (the window manager may still move it).
Status GtkCore::deactivate_app() {
  return request([self = shared_from_this()]() -> Status {
    for (const auto& w : self->windows_snapshot())
      if (w->gtk_window() && gtk_window_is_active(w->gtk_window()))
        release_input_focus(gtk_widget_get_display(GTK_WIDGET(w->gtk_window())));
    return {};
  });
}

Result<std::optional<std::vector<std::string>>> GtkCore::deep_link_current() { return deep_links_.current_links(); }

Result<std::optional<std::vector<std::string>>> GtkCore::deep_link_launch() { return deep_links_.launch_links(); }

void GtkCore::on_deep_link(std::function<void(std::string payload_json)> listener) {
  deep_links_.listen(std::move(listener));
}

// The reopen first, then the links: the window the user called up is shown
// and focused before its page hears of them, and a sign-in link's navigation
// and bringing forward come last, so nothing of the reopen undoes them.
void GtkCore::second_instance(std::vector<std::string> args, std::string cwd) {
  runtime::spawn_async_task([self = shared_from_this(), args = std::move(args), cwd = std::move(cwd)]() mutable {
    if (self->def_.on_second_instance) self->def_.on_second_instance(self->handle(), args, std::move(cwd));
    self->deep_links_.open(self->handle(), args);
  });
}

const std::vector<std::string>& GtkCore::args() const { return def_.args; }

Status GtkCore::clear_browsing_data() {
  return request([self = shared_from_this()]() -> Status {
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(self->context_.get());
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
    return {};
  });
}

}  // namespace selka::backends::gtk
