// The system sides of the simulated facilities the unit suites run on
// (facilities_main.cpp).
#pragma once

#include "platform/facilities.hpp"

namespace selka::testing {

const platform::Simulators& simulated_system();

}  // namespace selka::testing
