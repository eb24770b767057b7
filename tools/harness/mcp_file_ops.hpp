// Operations on the agent bridge's settings file in the program's data
// folder, so fixtures can set up and inspect mcp.json around page calls.
#pragma once

#include "session.hpp"

namespace selka::harness {

OpResult op_mcp_file(Session& s, const json::Value& line);
OpResult op_mcp_file_write(Session& s, const json::Value& line);

}  // namespace selka::harness
