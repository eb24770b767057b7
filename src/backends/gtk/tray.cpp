/*
 * Keeps the program's tray icons in a map by id, each an AppIndicator with its GTK menu. Every
 * call but create looks the id up first and fails with kNoSuchIcon when it is absent. Indicators
 * are made as a subtype registered once, whose fallback hooks build a GtkStatusIcon from the
 * indicator's icon, title and status and follow the indicator's change signals, for desktops
 * without an indicator host. create puts the icon into the map before it gives it a menu, so that
 * set_menu can find it, and takes it out again when the menu cannot be built. Built without
 * AppIndicator, available() is false and every call fails, while find, contains and ids keep
 * working on an empty map.
 */
#include "backends/gtk/tray.hpp"

#include <gtk/gtk.h>

#ifdef SELKA_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace selka::backends::gtk {

namespace {
constexpr std::string_view kNoTray = "tray icons are not available: the shell was built without Ayatana AppIndicator";
constexpr std::string_view kNoSuchIcon = "tray icon not found";
// The theme icon shown until the owner gives one, when the program names none.
constexpr const char* kGenericIconName = "application-x-executable";
}  // namespace

#ifdef SELKA_HAVE_APPINDICATOR

// One tray icon, owning its indicator and its built menu. Destroying it sets the indicator passive
// first, so it leaves the host (and its status icon hides, see update_status_icon) before the
// reference is dropped.
struct TrayHost::Icon {
  glib::ObjectRef<AppIndicator> indicator;
  glib::ObjectRef<GtkWidget> menu;
  ~Icon() {
    if (indicator) {
      app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
      indicator.reset();  // before its menu
    }
  }
};

bool TrayHost::available() { return true; }

namespace {

// The icon's file, kept on the indicator for the status icon below (the
// indicator itself knows only a theme folder and an icon name).
constexpr const char* kIconFileKey = "selka-icon-file";

// The indicator only takes a theme folder and a name, so the file is split:
// /opt/app/icons/tray.png gives the theme path /opt/app/icons and the icon name "tray", with the
// title as its description. The full path is stored on the object and freed with it, and storing
// it again frees the previous one.
void apply_icon(AppIndicator* indicator, const std::filesystem::path& icon, const std::string& title) {
  g_object_set_data_full(G_OBJECT(indicator), kIconFileKey, g_strdup(icon.c_str()), g_free);
  app_indicator_set_icon_theme_path(indicator, icon.parent_path().c_str());
  app_indicator_set_icon_full(indicator, icon.stem().c_str(), title.c_str());
}

// Where no indicator host runs, the indicator shows a GtkStatusIcon in the
// XEmbed tray instead. The library's own status icon is named right after it
// is made, and GTK re-creates the tray window for the name while the tray is
// still docking the first one: when the tray sizes and maps the new window,
// GDK finds its update freeze for it already undone (a Gdk-CRITICAL at every
// icon). Our indicators make their status icon themselves and leave its name
// alone.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is what the XEmbed tray takes

void update_status_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  // A stored file wins, because the name alone would not be found in the icon theme; otherwise the
  // indicator's theme name is used.
  const auto* file = static_cast<const char*>(g_object_get_data(G_OBJECT(indicator), kIconFileKey));
  if (file) gtk_status_icon_set_from_file(icon, file);
  else gtk_status_icon_set_from_icon_name(icon, app_indicator_get_icon(indicator));
  const char* title = app_indicator_get_title(indicator);
  // An unset or empty title falls back to the indicator's id, so the status icon is never left
  // without a title or tooltip.
  if (!title || !*title) title = app_indicator_get_id(indicator);
  gtk_status_icon_set_title(icon, title);
  gtk_status_icon_set_tooltip_text(icon, title);
  // Every status other than passive shows the icon, attention included.
  gtk_status_icon_set_visible(icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

void popup_indicator_menu(AppIndicator* indicator) {
  // An indicator without a menu makes the click do nothing.
  if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

// The returned icon stays with the indicator until its unfallback hook hands it to
// drop_status_icon. The four change handlers carry the icon as their data so that the drop can
// disconnect exactly them. The three lambdas differ only in the signatures of their signals.
GtkStatusIcon* make_status_icon(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  update_status_icon(indicator, icon);
  auto update = G_CALLBACK(+[](AppIndicator* i, gpointer icon) { update_status_icon(i, GTK_STATUS_ICON(icon)); });
  auto update_with_text = G_CALLBACK(
      +[](AppIndicator* i, const gchar*, gpointer icon) { update_status_icon(i, GTK_STATUS_ICON(icon)); });
  auto update_title = G_CALLBACK(
      +[](AppIndicator* i, GParamSpec*, gpointer icon) { update_status_icon(i, GTK_STATUS_ICON(icon)); });
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, update, icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS, update_with_text, icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON_THEME_PATH, update_with_text, icon);
  g_signal_connect(indicator, "notify::title", update_title, icon);
  // Either button opens the menu, as the indicator hosts do.
  g_signal_connect_object(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer i) {
                            popup_indicator_menu(static_cast<AppIndicator*>(i));
                          }), indicator, G_CONNECT_DEFAULT);
  g_signal_connect_object(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer i) {
                            popup_indicator_menu(static_cast<AppIndicator*>(i));
                          }), indicator, G_CONNECT_DEFAULT);
  return icon;
}

void drop_status_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  // This disconnects the four handlers connected with `icon` as their data, then hides the icon
  // and drops the reference that gtk_status_icon_new made.
  g_signal_handlers_disconnect_by_data(indicator, icon);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

// AppIndicator with the status icon above.
GType indicator_type() {
  // A function-local static, so the type is registered once, even if two threads ask at the same
  // time. The class and instance sizes are the parent's because the subtype adds no fields; its
  // class init only replaces the fallback and unfallback hooks.
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(APP_INDICATOR_TYPE, &parent);
    return g_type_register_static_simple(
        APP_INDICATOR_TYPE, "SelkaTrayIndicator", parent.class_size,
        [](gpointer klass, gpointer) {
          auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
          indicator_class->fallback = make_status_icon;
          indicator_class->unfallback = drop_status_icon;
        },
        parent.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
}

AppIndicator* new_indicator(const std::string& id, const std::string& icon_name) {
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  // The "category" property takes the enum value's nick as a string. The nick points into the enum
  // class, so the class stays referenced until g_object_new has copied it.
  const char* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_COMMUNICATIONS)->value_nick;
  auto* indicator = static_cast<AppIndicator*>(
      g_object_new(indicator_type(), "id", id.c_str(), "category", category, "icon-name", icon_name.c_str(), nullptr));
  g_type_class_unref(categories);
  return indicator;
}

}  // namespace

Status TrayHost::create(const TrayIconSpec& spec, MenuActivate on_menu) {
  // An empty id and an id already in use are both refused, so ids stay unique keys.
  if (spec.id.empty()) return fail("a tray icon needs an id");
  if (find(spec.id)) return std::unexpected("a tray icon with the id `" + spec.id + "` already exists");
  auto icon = std::make_unique<Icon>();
  // The host's fallback theme icon names the indicator until a file is given.
  icon->indicator = glib::adopt_ref(new_indicator(spec.id, fallback_icon_));
  if (spec.icon) apply_icon(icon->indicator.get(), *spec.icon, spec.title);
  if (!spec.title.empty()) app_indicator_set_title(icon->indicator.get(), spec.title.c_str());
  // The icon goes into the map here because set_menu looks the id up.
  icons_.emplace(spec.id, std::move(icon));
  // An indicator without a menu is not shown by the indicator hosts.
  if (auto menu = set_menu(spec.id, spec.menu, std::move(on_menu)); !menu) {
    icons_.erase(spec.id);
    return menu;
  }
  // Visibility is applied last, once the menu is in place.
  return set_visible(spec.id, spec.visible);
}

Status TrayHost::remove(std::string_view id) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return fail(kNoSuchIcon);
  // Erasing the entry destroys the Icon, which sets the indicator passive before releasing it.
  icons_.erase(it);
  return {};
}

Status TrayHost::set_menu(std::string_view id, const shell::Menu& menu, MenuActivate on_menu) {
  Icon* icon = find(id);
  if (!icon) return fail(kNoSuchIcon);
  // If the menu cannot be built, the icon keeps the menu it had.
  auto built = build_menu(menu, nullptr, std::move(on_menu));
  if (!built) return std::unexpected(built.error());
  app_indicator_set_menu(icon->indicator.get(), GTK_MENU(built->get()));
  // The new menu is handed to the indicator before the old one's reference is released by this
  // assignment.
  icon->menu = std::move(*built);
  return {};
}

Status TrayHost::set_icon(std::string_view id, const std::filesystem::path& path) {
  Icon* icon = find(id);
  if (!icon) return fail(kNoSuchIcon);
  // The current title is kept as the icon's description; a null title becomes an empty one.
  const char* title = app_indicator_get_title(icon->indicator.get());
  apply_icon(icon->indicator.get(), path, title ? title : "");
  return {};
}

std::string TrayHost::icon_name(std::string_view id) const {
  Icon* icon = find(id);
  // This is the name the indicator shows: "tray" after a file tray.png was given, otherwise the
  // fallback name.
  const char* name = icon ? app_indicator_get_icon(icon->indicator.get()) : nullptr;
  return name ? name : "";
}

Status TrayHost::set_title(std::string_view id, const std::string& title) {
  Icon* icon = find(id);
  if (!icon) return fail(kNoSuchIcon);
  app_indicator_set_title(icon->indicator.get(), title.c_str());
  return {};
}

Status TrayHost::set_label(std::string_view id, const std::string& label) {
  Icon* icon = find(id);
  if (!icon) return fail(kNoSuchIcon);
  // The same text also serves as the guide that hosts size the label by.
  app_indicator_set_label(icon->indicator.get(), label.c_str(), label.c_str());
  return {};
}

Status TrayHost::set_visible(std::string_view id, bool visible) {
  Icon* icon = find(id);
  if (!icon) return fail(kNoSuchIcon);
  // Passive hides the icon without removing it; active shows it again.
  app_indicator_set_status(icon->indicator.get(), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

#else

struct TrayHost::Icon {};

bool TrayHost::available() { return false; }
// Without AppIndicator no icon can ever exist, so create reports the missing library and every
// other call reports an unknown id.
Status TrayHost::create(const TrayIconSpec&, MenuActivate) { return fail(kNoTray); }
Status TrayHost::remove(std::string_view) { return fail(kNoSuchIcon); }
Status TrayHost::set_menu(std::string_view, const shell::Menu&, MenuActivate) { return fail(kNoSuchIcon); }
Status TrayHost::set_icon(std::string_view, const std::filesystem::path&) { return fail(kNoSuchIcon); }
std::string TrayHost::icon_name(std::string_view) const { return {}; }
Status TrayHost::set_title(std::string_view, const std::string&) { return fail(kNoSuchIcon); }
Status TrayHost::set_label(std::string_view, const std::string&) { return fail(kNoSuchIcon); }
Status TrayHost::set_visible(std::string_view, bool) { return fail(kNoSuchIcon); }

#endif

TrayHost::TrayHost(std::string fallback_icon)
    : fallback_icon_(fallback_icon.empty() ? std::string(kGenericIconName) : std::move(fallback_icon)) {}
TrayHost::~TrayHost() = default;

// The std::less<> comparator lets a string_view look the map up without building a std::string.
TrayHost::Icon* TrayHost::find(std::string_view id) const {
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second.get();
}

bool TrayHost::contains(std::string_view id) const { return find(id) != nullptr; }

// Ids come out in the map's order, that is, sorted.
std::vector<std::string> TrayHost::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, icon] : icons_) out.push_back(id);
  return out;
}

}  // namespace selka::backends::gtk
