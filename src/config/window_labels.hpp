// The labels of the program's windows, named once: the compiled window list
// creates them and every part of the program that looks a window up uses
// these names. (The permission tables' window globs are pattern data and
// are written out there.)
#pragma once

#include <string_view>

namespace selka::config {

// The window that shows the company's web app.
inline constexpr std::string_view kMainWindowLabel = "main";
// The popup of calls, chats, invites and microphone prompts.
inline constexpr std::string_view kCallPopupLabel = "call-popup";

}  // namespace selka::config
