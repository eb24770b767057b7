// Menus from the shell's menu descriptions: the application menu bar of the
// main window and the menus of tray icons.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace selka::shell::gtk {

// Items of the default application menu that the shell answers itself; they
// never reach the program's menu handler.
inline constexpr std::string_view kMenuAbout = "shell:about";
inline constexpr std::string_view kMenuHide = "shell:hide";
inline constexpr std::string_view kMenuQuit = "shell:quit";

// The default menu bar: one application submenu titled with the product
// name, holding About, a separator, Hide, a separator and Quit.
Menu default_menu(std::string_view product_name);

struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

// "CmdOrCtrl+,", "Ctrl+Shift+Q", "Alt+F4": modifiers joined by "+" before
// one key. Cmd, Command, CmdOrCtrl, CommandOrControl, Ctrl and Control all
// mean the Control key here; Super and Meta the Super key.
Result<Accelerator> parse_accelerator(std::string_view text);

using MenuActivate = std::function<void(const std::string& id)>;

// A GtkMenuBar (top level) or GtkMenu (a tray icon's menu). Accelerators are
// added to the group when one is given. Floating references.
Result<GtkWidget*> build_menu_bar(const Menu& menu, GtkAccelGroup* accel_group, MenuActivate on_activate);
Result<GtkWidget*> build_menu(const Menu& menu, GtkAccelGroup* accel_group, MenuActivate on_activate);

}  // namespace selka::shell::gtk
