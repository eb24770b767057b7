// The page's platform services, with what the program lends them: its
// login-item service, the URL opener's scope from the grant tables, its
// notification centre, its OS information and its window icon.
#pragma once

#include <memory>

#include "config/configuration.hpp"
#include "shell/shell.hpp"

namespace selka::app {

void attach_platform_services(shell::AppDefinition& def, std::shared_ptr<const config::CompiledConfiguration> config);

}  // namespace selka::app
