// The system integrations the windows module calls through its hooks,
// lent to it from here, where both sides are known.
#pragma once

#include "shell/shell.hpp"

namespace selka::app {

// Once, at start-up, before any call window can close.
void register_integrations(const shell::ShellHandle& app);

}  // namespace selka::app
