// The window shell's plug-ins, which pages know as its platform services:
// the operations a page calls by a key "<service>.<operation>" (events, windows, web views, menus, images, tray,
// paths, resources, application, clipboard, deep links, global shortcuts,
// notifications, URL opener, OS information, launch at login).
//
// The permission check has already refused every call that no grant allows
// when a call gets here; this layer only carries out the granted operations.
// It is backend-independent: what only a backend can do (the clipboard, a key
// grab, a tray icon, a context menu, opening a URL) goes through the seam's
// PluginBackend, which each backend registers in its core's StateRegistry;
// what lives above the shell (launch at login, the URL opener's scope, the
// notification centre) comes from AppHooks, which the program fills.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin_backend.hpp"
#include "shell/shell.hpp"
#include "util/png.hpp"

namespace selka::platform::page_notifications {
class NotificationCenter;
}

namespace selka::shell_plugins {

// True for a platform-service key: own command names never hold a dot.
inline bool is_plugin_key(std::string_view command) { return command.find('.') != std::string_view::npos; }

// What only a backend can do, and the types it speaks in, are the seam's.
using shell::PluginBackend;
using shell::MenuActivated;
using shell::ShortcutActivated;
using shell::TextCallback;
using shell::Theme;
using shell::TrayIconState;
using shell::WindowTraits;

// Pixels of an image, as the PNG reader and writer speak them.
using util::RgbaImage;

// What the program lends to the services, because it lives above the shell.
struct AppHooks {
  // Launch at login: the same service as the program's own commands.
  std::function<Status(shell::ShellHandle)> login_item_enable;
  std::function<Status(shell::ShellHandle)> login_item_disable;
  std::function<Result<bool>(shell::ShellHandle)> login_item_is_enabled;
  // The URL opener's scope: the refusal text, or nothing when the URL may be
  // opened (program: the application the page named, if any).
  std::function<std::optional<std::string>(std::string_view url, std::optional<std::string_view> program)>
      check_open_url;
  // The notification centre the notification service posts to.
  std::shared_ptr<platform::page_notifications::NotificationCenter> notifications;
  // The system version and the user's language as the program reports them.
  std::function<std::string()> os_version;
  std::function<std::string()> os_locale;
  // The window icon of the configuration, when it has one.
  std::function<std::optional<RgbaImage>()> default_window_icon;
};

struct Installed;

// The platform services of one program: the entry points through which the
// program hands them their calls and the run, window and menu events they
// watch (page-made menus, application-event listeners, windows that go
// away). The program composes these with its own handlers.
class PluginSet {
 public:
  PluginSet(AppHooks hooks, std::shared_ptr<const shell::ConfigView> config);

  // A call whose name is a service key; false when no operation has the key
  // (the shell then answers "Command ... not found").
  bool dispatch(shell::CommandCall call) const;
  // A destroyed window's resources, listeners and global shortcuts go
  // with it.
  void window_event(const shell::ShellHandle& app, const shell::ShellWindow& window, const shell::WindowEvent& event) const;
  // Reopen and exit requests reach the pages' application listeners.
  void run_event(const shell::ShellHandle& app, const shell::RunEvent& event) const;
  // On Linux the user activates the running program again by starting it
  // again: a second start is the application's reopen.
  void second_instance(const shell::ShellHandle& app) const;
  // Items of page-made menus go to their page; false for any other item.
  bool menu_event(const shell::ShellHandle& app, std::string_view id) const;

 private:
  std::shared_ptr<const Installed> installed_;
};

}  // namespace selka::shell_plugins
