// The system side of the search index: the harness plays the desktop's
// search with the platform's simulator (docs/harness.md).
#pragma once

#include "session.hpp"

namespace selka::harness {

// Installs the simulated index; called once before the program starts.
void install_search_simulator();

OpResult op_search_index(Session& s, const json::Value& line);

}  // namespace selka::harness
