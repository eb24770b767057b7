// The settings panes the page sends the user to, the accessibility state,
// and copying the selection of the application in front by its shortcut.
#pragma once

#include <chrono>
#include <cstdint>

#include "commands/registry.hpp"
#include "util/result.hpp"

namespace selka::system_settings {

// Pane 0: notifications, 1: microphone privacy, 2: accessibility privacy.
Status open(std::uint8_t pane);

// Whether the program may synthesise keys into other applications.
bool accessibility_permission_status();

// Sends the copy shortcut (Ctrl+C) to the application in front once the
// user has let go of the modifiers of the shortcut that triggered the copy.
// Blocks its thread: up to the modifier wait plus four 20 ms pauses. Two
// copies never interleave their key events.
Status copy_selection_to_clipboard();

inline constexpr std::chrono::milliseconds MODIFIER_POLL{20};
inline constexpr std::chrono::milliseconds MODIFIER_WAIT{2000};
inline constexpr std::chrono::milliseconds KEY_PAUSE{20};

// open_notification_settings, open_microphone_settings,
// open_accessibility_settings, accessibility_permission_status and
// copy_selection_to_clipboard.
std::vector<commands::CommandDescriptor> commands();

}  // namespace selka::system_settings
