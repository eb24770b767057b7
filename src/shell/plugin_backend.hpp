// The backend's side of the shell's plug-ins (the page's platform
// services): what only a backend can do for them, the
// clipboard, key grabs, tray icons, menus a page made, opening a URL and the
// pointer. What they do to a window goes through the window's own
// operations (ShellWindow), past its one admission step. Each backend
// registers one in its core's StateRegistry.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace selka::shell {

// A tray icon as the page last described it. The image, when set, is a PNG
// file the service wrote (indicator hosts load icons from files).
struct TrayIconState {
  std::string id;
  std::optional<std::filesystem::path> icon_file;
  std::optional<Menu> menu;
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
class PluginBackend {
 public:
  virtual ~PluginBackend() = default;

  // The shell's name and versions ("gtk 3.24.38, webkitgtk 2.44.3").
  virtual std::string shell_version() = 0;

  virtual Result<PhysicalPosition> cursor_position() = 0;

  virtual Status set_app_menu(const Menu& menu, MenuActivated on_activate) = 0;
  virtual Status set_window_menu(std::string_view label, const Menu& menu, MenuActivated on_activate) = 0;
  // Shows the menu as a context menu of the window, at a position in the
  // window's logical coordinates (the pointer's when absent).
  virtual Status popup_menu(std::string_view label, const Menu& menu, std::optional<LogicalPosition> at,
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

}  // namespace selka::shell
