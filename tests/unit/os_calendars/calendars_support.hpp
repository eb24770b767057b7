// A simulated calendar system installed for one test, with the module's
// process-wide store state set back before and after.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/facilities.hpp"
#include "os_calendars/calendars.hpp"
#include "platform/calendars/calendars.hpp"
#include "runtime/runtime.hpp"
#include "support/patience.hpp"
#include "support/temp_home.hpp"

namespace selka::os_calendars::test {

using namespace std::chrono_literals;
namespace cal = platform::calendars;
using selka::testing::eventually;

// The store, its poison flag, the observing flag and the change observation are process-wide and
// outlive a test, so each is set back here.
inline void forget_store_state() {
  {
    // The guard's block ends before clear_poison, so the lock is released before its poison flag
    // is cleared.
    auto guard = store::SHARED_STORE.lock();
    *guard = nullptr;
  }
  store::SHARED_STORE.clear_poison();
  store::IS_OBSERVING_CHANGES = false;
  store::CHANGE_OBSERVATION.reset();
}

class SimulatedCalendarsTest : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    selka::testing::TempHome::SetUp();
    // The reset comes before the simulation is installed, so no store built on an earlier test's
    // facilities is reused.
    forget_store_state();
    sim = std::make_shared<cal::SimulatedCalendars>();
    facilities_.emplace(::selka::platform::FacilitiesScope::altered(
        [&](::selka::platform::Facilities& f) { f.calendars = sim; }));
  }
  void TearDown() override {
    // The store is dropped before the facilities it was built from are restored.
    forget_store_state();
    facilities_.reset();
    runtime::set_clock(nullptr);
    selka::testing::TempHome::TearDown();
  }

  std::shared_ptr<cal::SimulatedCalendars> sim;
  std::optional<::selka::platform::FacilitiesScope> facilities_;
};

}  // namespace selka::os_calendars::test
