// The page's side of the agent bridge: a scripted page in "main" that
// answers every "mcp-request" through the page command mcp_response, so the
// real server on loopback can be driven end to end.
#pragma once

#include "session.hpp"

namespace selka::harness {

OpResult op_mcp_page(Session& s, const json::Value& line);

}  // namespace selka::harness
