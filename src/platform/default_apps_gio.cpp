// XDG default applications through GIO. GIO reads the desktop entries and
// mimeapps.list of the folders the environment names when it is first used
// and keeps them for the life of the process; its own writes refresh what it
// keeps.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/default_apps.hpp"

namespace selka::platform::default_apps {

namespace {

class GioDefaultApps final : public DefaultApps {
 public:
  std::optional<std::string> default_handler(const std::string& scheme) override {
    GAppInfo* info = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (!info) return std::nullopt;
    std::optional<std::string> id;
    if (const char* text = g_app_info_get_id(info)) id = text;
    g_object_unref(info);
    return id;
  }

  int set_default_handler(const std::string& scheme, const std::string& desktop_id) override {
    GDesktopAppInfo* entry = g_desktop_app_info_new(desktop_id.c_str());
    if (!entry) return G_IO_ERROR_NOT_FOUND;
    const std::string type = "x-scheme-handler/" + scheme;
    GError* error = nullptr;
    const bool set = g_app_info_set_as_default_for_type(G_APP_INFO(entry), type.c_str(), &error);
    g_object_unref(entry);
    if (set) return 0;
    // A refusal must never read as success: GIO's generic code is 0.
    int status = error && error->code != 0 ? error->code : -1;
    if (error) g_error_free(error);
    return status;
  }
};

}  // namespace

std::shared_ptr<DefaultApps> make_gio_default_apps() { return std::make_shared<GioDefaultApps>(); }

}  // namespace selka::platform::default_apps
