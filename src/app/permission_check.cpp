#include "app/permission_check.hpp"

namespace selka::app {

void attach_permission_check(shell::AppDefinition&, const config::CompiledConfiguration&) {}

}  // namespace selka::app
