// The page commands of the microphone: microphone_users,
// microphone_permission_status and request_microphone_permission.
#pragma once

#include <vector>

#include "commands/registry.hpp"

namespace selka::microphone_usage {

std::vector<commands::CommandDescriptor> commands();

}  // namespace selka::microphone_usage
