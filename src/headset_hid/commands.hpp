// The headset's page commands and the module's start.
#pragma once

#include <vector>

#include "commands/registry.hpp"
#include "shell/shell.hpp"

namespace selka::headset_hid {

// At start-up: keeps the handle that signals go through and starts the
// headset worker (a start failure stays for the commands to answer).
void init(const shell::ShellHandle& app);

// headset_list_devices, headset_start, headset_stop, headset_set_indication.
std::vector<commands::CommandDescriptor> headset_commands();

}  // namespace selka::headset_hid
