#include "simulators.hpp"

namespace selka::harness {

namespace {

// Never destroyed: the program's threads may read the record while the
// process ends.
platform::SimulatedComposition& composition() {
  static auto& c = *new platform::SimulatedComposition(platform::simulated_facilities());
  return c;
}

}  // namespace

void compose_simulated_facilities() {
  static auto* scope = new platform::FacilitiesScope(composition().record);
  (void)scope;
}

const platform::Simulators& simulators() { return composition().system; }

}  // namespace selka::harness
