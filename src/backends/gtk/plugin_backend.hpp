// What only the GTK shell can do for the page's platform services: window
// traits from GDK, the developer tools, a real X11 key grab (keybinder), the
// clipboard, menus from page descriptions, tray icons through the shell's
// AppIndicator host, and the system's default handlers through GIO.
#pragma once

#include <memory>

#include "shell/plugin_backend.hpp"

namespace selka::backends::gtk {

class GtkCore;

// The services of one running application; register the result in the
// core's StateRegistry as shell::PluginBackend before setup.
std::shared_ptr<shell::PluginBackend> make_plugin_backend(const std::shared_ptr<GtkCore>& core);

}  // namespace selka::backends::gtk
