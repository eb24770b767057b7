// The window shell's plug-ins (the page's platform services), with what the
// program lends them: its login-item service, the URL opener's scope from
// the grant tables, its notification centre, its OS information and its
// window icon.
#pragma once

#include <memory>

#include "config/configuration.hpp"
#include "shell_plugins/shell_plugins.hpp"
#include "shell/shell.hpp"

namespace selka::app {

// view: the configuration as the shell reads it (shell_view()).
std::shared_ptr<const shell_plugins::PluginSet> plugin_set(
    std::shared_ptr<const config::CompiledConfiguration> config, std::shared_ptr<const shell::ConfigView> view);

}  // namespace selka::app
