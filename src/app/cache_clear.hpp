// Clearing the web views' cache from the application menu.
#pragma once

#include "shell/shell.hpp"

namespace selka::cache_clear {

// The "Clear cache" dialog of the application menu. Main thread.
void prompt(shell::ShellHandle app);

}  // namespace selka::cache_clear
