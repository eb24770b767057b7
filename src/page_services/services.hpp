// The window shell's platform services: the operations a page calls by a key
// "<service>.<operation>" (events, windows, web views, menus, images, tray,
// paths, resources, application, clipboard, deep links, global shortcuts,
// notifications, URL opener, OS information, launch at login).
//
// The permission check has already refused every call that no grant allows
// when a call gets here; this layer only carries out the granted operations.
// It is backend-independent: what only a backend can do (the clipboard, a key
// grab, a tray icon, a context menu, opening a URL) goes through
// BackendServices, which each backend registers in its core's StateRegistry;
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

#include "shell/shell.hpp"

namespace selka::platform::notifications {
class NotificationCenter;
}

namespace selka::page_services {

// True for a platform-service key: own command names never hold a dot.
inline bool is_service_key(std::string_view command) { return command.find('.') != std::string_view::npos; }

// The window theme as pages name it.
enum class Theme { Light, Dark };

// What the Window seam does not say about a window (main thread).
struct WindowTraits {
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  Theme theme = Theme::Light;
  shell::PhysicalPosition inner_position;  // the client area's top-left corner on screen
};

// A tray icon as the page last described it. The image, when set, is a PNG
// file the service wrote (indicator hosts load icons from files).
struct TrayIconState {
  std::string id;
  std::optional<std::filesystem::path> icon_file;
  std::optional<shell::Menu> menu;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  bool visible = true;
  bool icon_as_template = false;
};

// Called by a backend when the user picks an item of a menu the page made.
using MenuActivated = std::function<void(const std::string& native_id)>;
// Called by a backend when a registered global shortcut is pressed (true) or
// released (false); the accelerator is the one registered.
using ShortcutActivated = std::function<void(const std::string& accelerator, bool pressed)>;
using TextCallback = std::move_only_function<void(Result<std::optional<std::string>>)>;

// What only a backend can do. Every member is called on the main thread.
class BackendServices {
 public:
  virtual ~BackendServices() = default;

  // The shell's name and versions ("gtk 3.24.38, webkitgtk 2.44.3").
  virtual std::string shell_version() = 0;

  virtual Result<WindowTraits> window_traits(std::string_view label) = 0;
  // The web view's rectangle inside its window, physical pixels.
  virtual Result<shell::Rect> webview_bounds(std::string_view label) = 0;
  virtual Status toggle_maximize(std::string_view label) = 0;
  virtual Status toggle_devtools(std::string_view label) = 0;
  virtual Status start_dragging(std::string_view label) = 0;
  virtual Result<shell::PhysicalPosition> cursor_position() = 0;

  // The shell's default menu bar, and one of its predefined items by name
  // ("separator", "copy", "quit", ...; nothing for an unknown name).
  virtual shell::Menu default_menu() = 0;
  virtual std::optional<shell::MenuItem> predefined_item(std::string_view name, const std::string& text) = 0;
  virtual Status set_app_menu(const shell::Menu& menu, MenuActivated on_activate) = 0;
  virtual Status set_window_menu(std::string_view label, const shell::Menu& menu, MenuActivated on_activate) = 0;
  // Shows the menu as a context menu of the window, at a position in the
  // window's logical coordinates (the pointer's when absent).
  virtual Status popup_menu(std::string_view label, const shell::Menu& menu, std::optional<shell::LogicalPosition> at,
                            MenuActivated on_activate) = 0;

  // Creates or updates the tray icon with state.id; find_tray_icon finds it.
  virtual Status tray_apply(const TrayIconState& state, MenuActivated on_activate) = 0;
  virtual Status tray_remove(std::string_view id) = 0;

  virtual void clipboard_read_text(TextCallback done) = 0;
  virtual Status clipboard_write_text(const std::string& text) = 0;

  // accelerator: the normalised form ("Control+Shift+K").
  virtual Status grab_shortcut(const std::string& accelerator, ShortcutActivated on_activate) = 0;
  virtual Status ungrab_shortcut(const std::string& accelerator) = 0;

  // The system's default handler for the URL (already checked).
  virtual Status open_url(const std::string& url) = 0;
  // Shows the item selected in its folder in the file manager.
  virtual Status reveal_in_folder(const std::filesystem::path& item) = 0;
};

// Pixels of an image, RGBA, 8 bits per channel, rows top to bottom.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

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
  std::shared_ptr<platform::notifications::NotificationCenter> notifications;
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
class PlatformServices {
 public:
  PlatformServices(AppHooks hooks, std::shared_ptr<const shell::ConfigView> config);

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

}  // namespace selka::page_services
