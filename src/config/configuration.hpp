// The compiled-in application configuration. Nothing here is read from a file
// or from the environment: config::run::inner builds the record once per
// process, on the configuration thread that start-up runs and joins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace selka::config {

// The permission manifests and the grant table (config/permissions.hpp).
class PermissionAuthority;

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

enum class BackgroundThrottling { Disabled, Suspend, Throttle };

// Every value of a configured window's record.
struct WindowConfig {
  std::string label;
  bool create = true;               // created while the application is built
  std::string app_page;             // application page; "index.html" is the main URL itself
  std::string title;
  shell::LogicalSize size;
  std::optional<shell::LogicalSize> min_size;
  std::optional<shell::LogicalSize> max_size;
  std::optional<shell::LogicalPosition> position;
  bool center = false;
  std::string user_agent;           // the whole user-agent text of the web view
  bool visible = false;
  bool drag_drop_enabled = false;   // drops reach the page, the shell takes none
  bool accept_first_mouse = true;
  BackgroundThrottling background_throttling = BackgroundThrottling::Disabled;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  std::map<std::string, std::string> headers;
  bool csp_modification_disabled = true;  // served pages keep their own policies
  bool asset_protocol_enabled = false;
  bool freeze_prototype = false;
};

struct AppSection {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool tray_icon = false;         // the page creates its own menu-bar icon
  bool with_global_api = true;    // the page scripts below are installed
};

struct BundleSection {
  std::vector<std::string> icons;
};

struct BuildSection {
  // Absolute URLs in the URL parser's serialisation.
  std::string main_url;
  std::string dev_url;
};

struct DeepLinkMobileEntry {
  std::vector<std::string> schemes;
  bool app_link = false;
  std::optional<std::string> host;
  std::vector<std::string> path_prefixes;
};

struct DeepLinkConfig {
  std::vector<std::string> desktop_schemes;
  std::vector<DeepLinkMobileEntry> mobile;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string short_name;
};

struct Image {
  std::span<const std::uint8_t> rgba;  // 4 bytes per pixel: red, green, blue, alpha
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Keys of the plug-in service configurations.
inline constexpr std::string_view kDeepLinkPluginKey = "deep-link";
inline constexpr std::string_view kUpdaterPluginKey = "updater";

struct CompiledConfiguration {
  Identity identity;
  AppSection app;
  BundleSection bundle;
  BuildSection build;
  DeepLinkConfig deep_link;
  UpdaterConfig updater;
  // Service key -> its configuration as compact JSON with sorted keys.
  std::map<std::string, std::string, std::less<>> plugins;
  Image window_icon;
  std::optional<Image> app_icon;   // none
  std::optional<Image> tray_icon;  // none
  PackageInfo package;
  std::shared_ptr<const PermissionAuthority> permissions;

  const WindowConfig* main_window() const;
  // What the window shell reads, with the main window's page resolved
  // against the main URL.
  std::shared_ptr<const shell::ConfigView> shell_view() const;
};

// The running application's configuration, registered in its StateRegistry
// (put<const CompiledConfiguration>) before anything that reads it runs and
// read-only from then on; null before it is registered.
std::shared_ptr<const CompiledConfiguration> registered(const shell::ShellHandle& app);

// The compiled-in texts that the build parses. Start-up always uses
// shipped_inputs(); other values exist so that a parse failure can be shown.
struct BuildInputs {
  std::string dev_url;
  std::string main_url;
  std::string version;
};
BuildInputs shipped_inputs();

// A defect in the compiled-in data: the build stops where it was found.
class BuildError : public std::runtime_error {
 public:
  BuildError(std::string message, std::source_location where = std::source_location::current())
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Resolves an application page against the main URL: "index.html" is the
// main URL itself; any other page is joined to it.
std::string resolve_app_page(std::string_view main_url, std::string_view page);

namespace run {
// Builds the whole record. Throws BuildError when compiled-in data does not
// parse; nothing else can fail (a failed allocation ends the process).
CompiledConfiguration inner(const BuildInputs& inputs = shipped_inputs());
}  // namespace run

}  // namespace selka::config
