// The labels of the program's windows, named once: the compiled window list
// creates them and every part of the program that looks a window up uses
// these names. (The permission tables' window globs are pattern data and
// are written out there.)
#pragma once

#include <string_view>

namespace selka::config {

// The window that shows the company's web app.
inline constexpr std::string_view kMainWindowLabel = "main";

// The popups, made on first use rather than by the configuration. The call
// popup shows calls, chats, invites and microphone prompts.
inline constexpr std::string_view kCallPopupLabel = "call-popup";
inline constexpr std::string_view kSearchPopupLabel = "search-popup";
inline constexpr std::string_view kStatusPopupLabel = "status-popup";
inline constexpr std::string_view kMenubarPopoverLabel = "menubar-popover";

}  // namespace selka::config
