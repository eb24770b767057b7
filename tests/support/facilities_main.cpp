// The unit suites' entry point: every test runs on the simulated system
// facilities, composed in one place. A test that needs another facility
// puts an altered record in force with a platform::FacilitiesScope, which
// hands the simulated one back when the test ends, however it ends.
#include <gtest/gtest.h>

#include "platform/facilities.hpp"
#include "support/simulated_system.hpp"

namespace selka::testing {

namespace {

platform::SimulatedComposition& composition() {
  // Never destroyed: threads the tests leave behind may read the record
  // while the process ends.
  static auto& c = *new platform::SimulatedComposition(platform::simulated_facilities());
  return c;
}

}  // namespace

const platform::Simulators& simulated_system() { return composition().system; }

}  // namespace selka::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static auto* scope = new selka::platform::FacilitiesScope(selka::testing::composition().record);
  (void)scope;
  return RUN_ALL_TESTS();
}
