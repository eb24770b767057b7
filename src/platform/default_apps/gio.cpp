// XDG default applications through GIO. GIO reads the desktop entries and
// mimeapps.list of the folders the environment names when it is first used
// and keeps them for the life of the process; its own writes refresh what it
// keeps.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <charconv>
#include <string_view>
#include <tuple>
#include <vector>

#include "glib/gobject_ptr.hpp"
#include "platform/default_apps/default_apps.hpp"

namespace selka::platform::default_apps {

namespace {

std::optional<std::string> id_of(GAppInfo* info) {
  if (const char* text = g_app_info_get_id(info)) return std::string(text);
  return std::nullopt;
}

// The rank of the data folder that holds an entry's file: the user's folder
// first, then the system's in their order (more than any for one elsewhere).
std::size_t folder_rank(const char* filename) {
  std::vector<std::string> folders{g_get_user_data_dir()};
  for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir) folders.emplace_back(*dir);
  const std::string_view file = filename ? filename : "";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::string applications = folders[i];
    if (!applications.ends_with('/')) applications += '/';
    applications += "applications/";
    if (file.starts_with(applications)) return i;
  }
  return folders.size();
}

int initial_preference(GDesktopAppInfo* entry) {
  const glib::CharPtr text(g_desktop_app_info_get_string(entry, "InitialPreference"));
  int value = 0;
  if (text) {
    const std::string_view digits = text.get();
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
  }
  return value;
}

bool declares(GAppInfo* info, const std::string& type) {
  const char* const* types = g_app_info_get_supported_types(info);
  for (; types && *types; ++types)
    if (type == *types) return true;
  return false;
}

// The entry the desktop's opener takes when neither mimeapps.list nor a
// folder's mimeinfo.cache names one (xdg-mime does so, and an entry installed
// without refreshing the cache is found this way only): of the installed
// entries that declare the type in MimeType, the one with the highest
// InitialPreference; among equals, the one in the earliest data folder, then
// the first desktop id in order.
std::optional<std::string> declaring_entry(const std::string& type) {
  using Rank = std::tuple<int, std::size_t, std::string>;  // -preference, folder, id
  std::optional<Rank> best;
  const glib::ObjectListPtr all(g_app_info_get_all());
  for (GList* l = all.get(); l; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    if (!G_IS_DESKTOP_APP_INFO(info) || !declares(info, type)) continue;
    auto id = id_of(info);
    if (!id) continue;
    auto* entry = G_DESKTOP_APP_INFO(info);
    Rank rank{-initial_preference(entry), folder_rank(g_desktop_app_info_get_filename(entry)), std::move(*id)};
    if (!best || rank < *best) best = std::move(rank);
  }
  if (!best) return std::nullopt;
  return std::get<2>(*best);
}

class GioDefaultApps final : public DefaultApps {
 public:
  // GIO answers from mimeapps.list and the folders' mimeinfo.cache; an
  // entry that only declares the type is what the desktop opens otherwise.
  std::optional<std::string> default_handler(const std::string& scheme) override {
    if (const auto info = glib::adopt_ref(g_app_info_get_default_for_uri_scheme(scheme.c_str())))
      if (auto id = id_of(info.get())) return id;
    return declaring_entry("x-scheme-handler/" + scheme);
  }

  int set_default_handler(const std::string& scheme, const std::string& desktop_id) override {
    const auto entry = glib::adopt_ref(g_desktop_app_info_new(desktop_id.c_str()));
    if (!entry) return G_IO_ERROR_NOT_FOUND;
    const std::string type = "x-scheme-handler/" + scheme;
    glib::ErrorPtr error;
    if (g_app_info_set_as_default_for_type(G_APP_INFO(entry.get()), type.c_str(), glib::out_ptr(error))) return 0;
    // A refusal must never read as success: GIO's generic code is 0.
    return error && error->code != 0 ? error->code : -1;
  }
};

}  // namespace

std::shared_ptr<DefaultApps> make_gio_default_apps() { return std::make_shared<GioDefaultApps>(); }

}  // namespace selka::platform::default_apps
