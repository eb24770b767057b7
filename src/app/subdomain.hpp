// The company environment the application loads.
#pragma once

#include "shell/shell.hpp"

namespace selka::subdomain {

// The "Subdomain" dialog of the application menu. Main thread only.
void prompt(shell::ShellHandle app);

}  // namespace selka::subdomain
