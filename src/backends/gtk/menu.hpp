// Menus from the shell's menu descriptions: the application menu bar of the
// main window and the menus of tray icons.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "glib/gobject_ptr.hpp"
#include "shell/shell.hpp"

namespace selka::backends::gtk {

struct GdkAccelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

// An accelerator as the shell reads it (shell/accelerator.hpp), as GDK's key
// and modifiers.
Result<GdkAccelerator> gdk_accelerator(std::string_view text);

// A normalised accelerator ("Control+Shift+D") in GTK's accelerator syntax
// ("<Control><Shift>d"), which keybinder reads too.
std::string keybinder_string(const std::string& normalized);

using MenuActivate = std::function<void(const std::string& id)>;

// A GtkMenuBar (top level) or GtkMenu (a tray icon's menu). Accelerators are
// added to the group when one is given. The caller holds the only reference
// (sunk): a container it goes into takes its own.
Result<glib::ObjectRef<GtkWidget>> build_menu_bar(const shell::Menu& menu, GtkAccelGroup* accel_group, MenuActivate on_activate);
Result<glib::ObjectRef<GtkWidget>> build_menu(const shell::Menu& menu, GtkAccelGroup* accel_group, MenuActivate on_activate);

}  // namespace selka::backends::gtk
