// Where the permission check joins the shell: every page call passes it
// before dispatch_command sees it.
#pragma once

#include "config/configuration.hpp"
#include "shell/shell.hpp"

namespace selka::app {

void attach_permission_check(shell::AppDefinition& def, const config::CompiledConfiguration& config);

}  // namespace selka::app
