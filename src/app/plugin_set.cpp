/*
 * Builds the shell's plug-in set from hooks that lend it the program's services. Login-item calls
 * go to set_autostart and is_autostart_enabled. URL opening is checked against the compiled
 * permission tables. Page notifications go to a centre that asks the platform facilities for its
 * server on each use. OS version, locale and window icon come from the program's own helpers. The
 * icon hook holds the configuration's shared pointer, so the configuration stays alive as long as
 * the set does.
 */
#include "app/plugin_set.hpp"

#include "app/login_item.hpp"
#include "app/shell_commands.hpp"
#include "config/access.hpp"
#include "platform/facilities.hpp"
#include "platform/page_notifications/page_notifications.hpp"
#include "shell_plugins/shell_plugins.hpp"

namespace selka::app {

std::shared_ptr<const shell_plugins::PluginSet> plugin_set(
    std::shared_ptr<const config::CompiledConfiguration> config, std::shared_ptr<const shell::ConfigView> view) {
  shell_plugins::AppHooks hooks;
  hooks.login_item_enable = [](shell::ShellHandle app) { return set_autostart(std::move(app), true); };
  hooks.login_item_disable = [](shell::ShellHandle app) { return set_autostart(std::move(app), false); };
  hooks.login_item_is_enabled = [](shell::ShellHandle app) { return is_autostart_enabled(std::move(app)); };
  // Without tables no URL may be opened.
  hooks.check_open_url = [permissions = config->permissions](std::string_view url, std::optional<std::string_view> program)
      -> std::optional<std::string> {
    if (!permissions) return "Not allowed to open url " + std::string(url);
    return config::check_open_url(*permissions, url, program);
  };
  // The page's notifications go to the desktop's notification server, as the
  // program's own do (the harness and tests install a simulated server).
  hooks.notifications = std::make_shared<platform::page_notifications::ServerNotificationCenter>(
      [] { return platform::facilities()->page_notifications; });
  // The same normalisation get_os_info applies, so the plug-in and the page command report one
  // version string.
  hooks.os_version = [] {
    auto version = system_version_id();
    return normalize_os_version(version ? std::optional<std::string_view>(*version) : std::nullopt);
  };
  hooks.os_locale = preferred_language;
  hooks.default_window_icon = [config]() -> std::optional<shell_plugins::RgbaImage> {
    const config::Image& icon = config->window_icon;
    // An icon with no pixel bytes counts as no icon at all.
    if (icon.rgba.empty()) return std::nullopt;
    return shell_plugins::RgbaImage{{icon.rgba.begin(), icon.rgba.end()}, icon.width, icon.height};
  };
  return std::make_shared<const shell_plugins::PluginSet>(std::move(hooks), std::move(view));
}

}  // namespace selka::app
