/*
 * Keeps tray icons keyed by id. Each icon is an AppIndicator together with the GtkMenu it shows.
 * create checks the id, makes the indicator with the fallback icon, applies the given icon and
 * title, registers it, attaches the menu and sets its visibility; every later call finds the icon
 * by id through find. Without SELKA_HAVE_APPINDICATOR, available is false and every operation
 * fails.
 */
#include "shell/gtk/tray.hpp"

#include <gtk/gtk.h>

#ifdef SELKA_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace selka::shell::gtk {

namespace {
constexpr std::string_view kNoTray = "tray icons are not available: the shell was built without Ayatana AppIndicator";
constexpr std::string_view kNoSuchIcon = "tray icon not found";
// The theme icon shown until the owner gives one, when the program names none.
constexpr const char* kGenericIconName = "application-x-executable";
}  // namespace

#ifdef SELKA_HAVE_APPINDICATOR

struct TrayHost::Icon {
  ObjectRef<AppIndicator> indicator;
  ObjectRef<GtkWidget> menu;
  // Setting the status to passive first hides the icon from the host before the indicator is
  // released.
  ~Icon() {
    if (indicator) {
      app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
      indicator.reset();  // before its menu
    }
  }
};

bool TrayHost::available() { return true; }

namespace {

void apply_icon(AppIndicator* indicator, const std::filesystem::path& icon, const std::string& title) {
  // The file's folder becomes a theme search path and its stem the icon name; for example,
  // "icons/tray.png" gives the path "icons" and the name "tray".
  app_indicator_set_icon_theme_path(indicator, icon.parent_path().c_str());
  app_indicator_set_icon_full(indicator, icon.stem().c_str(), title.c_str());
}

}  // namespace

Status TrayHost::create(const TrayIconSpec& spec, MenuActivate on_menu) {
  if (spec.id.empty()) return fail("a tray icon needs an id");
  if (find(spec.id)) return std::unexpected("a tray icon with the id `" + spec.id + "` already exists");
  auto icon = std::make_unique<Icon>();
  icon->indicator =
      adopt_ref(app_indicator_new(spec.id.c_str(), fallback_icon_.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS));
  if (spec.icon) apply_icon(icon->indicator.get(), *spec.icon, spec.title);
  if (!spec.title.empty()) app_indicator_set_title(icon->indicator.get(), spec.title.c_str());
  // The icon is registered before the menu is attached because set_menu looks it up by id.
  icons_.emplace(spec.id, std::move(icon));
  // An indicator without a menu is not shown by the indicator hosts.
  if (auto menu = set_menu(spec.id, spec.menu, std::move(on_menu)); !menu) {
    // Erasing destroys the icon, and its destructor sets it passive.
    icons_.erase(spec.id);
    return menu;
  }
  return set_visible(spec.id, spec.visible);
}

Status TrayHost::remove(std::string_view id) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return fail(kNoSuchIcon);
  icons_.erase(it);
  return {};
}

Status TrayHost::set_menu(std::string_view id, const Menu& menu, MenuActivate on_menu) {
  Icon* icon = find(id);
  if (!icon) return fail(kNoSuchIcon);
  // No accel group is given, so accelerators are still checked but are not installed in tray
  // menus.
  auto built = build_menu(menu, nullptr, std::move(on_menu));
  if (!built) return std::unexpected(built.error());
  app_indicator_set_menu(icon->indicator.get(), GTK_MENU(built->get()));
  // The new menu is given to the indicator before the previous one held here is replaced.
  icon->menu = std::move(*built);
  return {};
}

Status TrayHost::set_icon(std::string_view id, const std::filesystem::path& path) {
  Icon* icon = find(id);
  if (!icon) return fail(kNoSuchIcon);
  // The current title is reused as the icon's description; an icon without a title gets an empty
  // one.
  const char* title = app_indicator_get_title(icon->indicator.get());
  apply_icon(icon->indicator.get(), path, title ? title : "");
  return {};
}

std::string TrayHost::icon_name(std::string_view id) const {
  Icon* icon = find(id);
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
  // The same text serves as both the label and its width guide.
  app_indicator_set_label(icon->indicator.get(), label.c_str(), label.c_str());
  return {};
}

Status TrayHost::set_visible(std::string_view id, bool visible) {
  Icon* icon = find(id);
  if (!icon) return fail(kNoSuchIcon);
  app_indicator_set_status(icon->indicator.get(), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

#else

// Empty so that the unique_ptr map and the destructor still compile without the library.
struct TrayHost::Icon {};

bool TrayHost::available() { return false; }
Status TrayHost::create(const TrayIconSpec&, MenuActivate) { return fail(kNoTray); }
Status TrayHost::remove(std::string_view) { return fail(kNoSuchIcon); }
Status TrayHost::set_menu(std::string_view, const Menu&, MenuActivate) { return fail(kNoSuchIcon); }
Status TrayHost::set_icon(std::string_view, const std::filesystem::path&) { return fail(kNoSuchIcon); }
std::string TrayHost::icon_name(std::string_view) const { return {}; }
Status TrayHost::set_title(std::string_view, const std::string&) { return fail(kNoSuchIcon); }
Status TrayHost::set_label(std::string_view, const std::string&) { return fail(kNoSuchIcon); }
Status TrayHost::set_visible(std::string_view, bool) { return fail(kNoSuchIcon); }

#endif

// An empty fallback name falls back to the generic theme icon.
TrayHost::TrayHost(std::string fallback_icon)
    : fallback_icon_(fallback_icon.empty() ? std::string(kGenericIconName) : std::move(fallback_icon)) {}
TrayHost::~TrayHost() = default;

TrayHost::Icon* TrayHost::find(std::string_view id) const {
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second.get();
}

bool TrayHost::contains(std::string_view id) const { return find(id) != nullptr; }

std::vector<std::string> TrayHost::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, icon] : icons_) out.push_back(id);
  return out;
}

}  // namespace selka::shell::gtk
