// The program's page commands: the table of every command it answers and
// the shell's handler that runs a call over it.
#pragma once

#include <vector>

#include "commands/index.hpp"
#include "shell/shell.hpp"

namespace selka::app {

// Every command the program answers.
const std::vector<commands::CommandDescriptor>& command_table();

// Runs a call over command_table(); false when no command has the name.
bool dispatch_command(shell::CommandCall call);

}  // namespace selka::app
