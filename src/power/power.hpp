// Sleep and wake reach the page as "system-will-sleep" and "system-did-wake"
// (to main, no payload).
#pragma once

#include <string_view>
#include <vector>

#include "platform/sleep_wake/sleep_wake.hpp"
#include "shell/shell.hpp"

namespace selka::power {

// The observers' tokens; only ever added to, so every observer stays for the
// life of the process. Main thread only.
extern std::vector<int> OBSERVERS;

// Sends `event` to main on every such announcement, from the thread that
// delivers it. Called on the main thread.
void add_observer(shell::ShellHandle app, platform::sleep_wake::Announcement which, std::string_view event);

}  // namespace selka::power
