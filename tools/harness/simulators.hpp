// The system the session plays: the simulated facilities the program runs
// on, composed once for the process.
#pragma once

#include "platform/facilities.hpp"

namespace selka::harness {

// Puts the simulated facilities in force for the rest of the process.
void compose_simulated_facilities();

// Their system sides.
const platform::Simulators& simulators();

}  // namespace selka::harness
