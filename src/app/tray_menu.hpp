// Which menu-bar menu the page builds first.
#pragma once

#include <string>
#include <vector>

#include "commands/registry.hpp"

namespace selka::app {

// "visible" or "minimized": chosen once by setup_application and registered
// in the StateRegistry; never changed afterwards.
struct TrayMenuState {
  std::string value;
};

inline constexpr std::string_view kTrayVisible = "visible";
inline constexpr std::string_view kTrayMinimized = "minimized";

std::vector<commands::CommandDescriptor> tray_menu_commands();

}  // namespace selka::app
