// The desktop's side of the launcher's actions, the Dock menu and Services
// (the object-runtime model), and the default URL handlers (the simulator):
// docs/harness.md.
#pragma once

#include "session.hpp"

namespace selka::harness {

OpResult op_dock_menu(Session& s, const json::Value& line);
OpResult op_services_request(Session& s, const json::Value& line);
OpResult op_object_runtime(Session& s, const json::Value& line);
OpResult op_default_apps(Session& s, const json::Value& line);

}  // namespace selka::harness
