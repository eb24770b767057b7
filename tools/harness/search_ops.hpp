// The system side of the search index: the harness plays the desktop's
// search with the platform's simulator (docs/harness.md).
#pragma once

#include "session.hpp"

namespace selka::harness {

OpResult op_search_index(Session& s, const json::Value& line);

}  // namespace selka::harness
