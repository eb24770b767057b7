#include "app/permission_check.hpp"

#include "config/access.hpp"

namespace selka::app {

void attach_permission_check(shell::AppDefinition& def, const config::CompiledConfiguration& configuration) {
  // Without tables nothing may pass.
  def.check_command = [permissions = configuration.permissions](
                          const shell::CommandCall& call) -> std::optional<std::string> {
    if (!permissions) return config::not_allowed_text(call.command);
    return config::check_command(*permissions, call);
  };
}

}  // namespace selka::app
