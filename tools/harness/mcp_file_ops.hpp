// Operations on the agent bridge's settings file in the program's data
// folder, so fixtures can set up and inspect mcp.json around page calls.
#pragma once

#include "session.hpp"

namespace selka::harness {

OpResult op_mcp_file(Session& s, const json::Value& line);
OpResult op_mcp_file_write(Session& s, const json::Value& line);
// An agent's HTTP request to the running server at the file's port.
OpResult op_mcp_request(Session& s, const json::Value& line);
// Another program listening on a loopback port, or no longer.
OpResult op_port_hold(Session& s, const json::Value& line);

}  // namespace selka::harness
