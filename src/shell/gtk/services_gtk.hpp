// What only the GTK shell can do for the page's platform services: window
// traits from GDK, the developer tools, a real X11 key grab (keybinder), the
// clipboard, menus from page descriptions, tray icons through the shell's
// AppIndicator host, and the system's default handlers through GIO.
#pragma once

#include <memory>

#include "shell/services/services.hpp"

namespace selka::shell::gtk {

class GtkCore;

// The services of one running application; register the result in the
// core's StateRegistry as services::BackendServices before setup.
std::shared_ptr<services::BackendServices> make_services(const std::shared_ptr<GtkCore>& core);

}  // namespace selka::shell::gtk
