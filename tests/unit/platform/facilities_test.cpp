#include "platform/facilities.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/private_services.hpp"
#include "support/temp_home.hpp"

namespace selka::platform {
namespace {

std::vector<std::string> slots_where(const Facilities& record, bool (*pick)(const SlotReport&)) {
  std::vector<std::string> out;
  for (const SlotReport& slot : describe(record))
    if (pick(slot)) out.emplace_back(slot.name);
  return out;
}

std::vector<std::string> simulated_slots(const Facilities& record) {
  return slots_where(record, [](const SlotReport& s) { return s.simulated; });
}

std::vector<std::string> empty_slots(const Facilities& record) {
  return slots_where(record, [](const SlotReport& s) { return !s.filled; });
}

// The composition main() puts in force, built on buses of the test's own so
// that nothing reaches the machine's session, logind or sound server. CI
// installs dbus-daemon (scripts/install-deps.sh): there a missing bus is a
// fault of the run, not a reason to leave the shipped record unchecked.
class ShippedComposition : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    if (const auto& why = bus_.emplace().skip_reason()) {
      if (testing::in_ci()) FAIL() << "no bus of the test's own on CI: " << *why;
      GTEST_SKIP() << *why;
    }
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
    env_.set("PULSE_SERVER", "unix:" + (root_ / "no-sound-server").string());
  }
  std::optional<testing::PrivateBus> bus_;
};

TEST_F(ShippedComposition, NoFacilityIsASimulator) {
  const Facilities shipped = real_facilities();
  EXPECT_EQ(empty_slots(shipped), std::vector<std::string>{});
  EXPECT_EQ(simulated_slots(shipped), std::vector<std::string>{});
  // Linux has no system call provider: composed as none, not left out.
  ASSERT_TRUE(shipped.call_provider.has_value());
  EXPECT_EQ(*shipped.call_provider, nullptr);
  EXPECT_EQ(shipped.settings_opener, "/usr/bin/gnome-control-center");
  // The record is accepted as it is.
  EXPECT_NO_THROW(FacilitiesScope in_force(shipped));
}

// The check above sees a simulator in any slot: every slot of the simulated
// composition is reported as one (the settings program is a path, never
// simulated).
TEST(SimulatedComposition, EverySlotIsASimulator) {
  const Facilities simulated = simulated_facilities().record;
  std::vector<std::string> all;
  for (const SlotReport& slot : describe(simulated)) all.emplace_back(slot.name);
  std::erase(all, "settings opener");
  EXPECT_EQ(simulated_slots(simulated), all);
  EXPECT_EQ(empty_slots(simulated), std::vector<std::string>{});
}

TEST(FacilitiesScope, ARecordWithAnEmptySlotIsRefusedNamingIt) {
  struct Case {
    const char* what;
    void (*empty)(Facilities&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"sound server", [](Facilities& f) { f.sound_server.reset(); }, "system facilities missing: sound server"},
      {"HID", [](Facilities& f) { f.hid.reset(); }, "system facilities missing: HID"},
      {"call provider", [](Facilities& f) { f.call_provider.reset(); }, "system facilities missing: call provider"},
      {"two", [](Facilities& f) { f.keyboard.reset(), f.settings_opener.reset(); },
       "system facilities missing: keyboard, settings opener"},
      {"all", [](Facilities& f) { f = Facilities{}; },
       "system facilities missing: sound server, microphone gate, network path, sleep and wake, notifications, "
       "page notifications, default apps, search index, keyboard, calendars, contacts, HID, idle inhibitor, "
       "call provider, settings opener"},
  };
  const auto before = facilities();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Facilities record = simulated_facilities().record;
    c.empty(record);
    try {
      FacilitiesScope refused(std::move(record));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(facilities(), before);
  }
  // "None" is a composition, not a gap.
  Facilities none = simulated_facilities().record;
  none.call_provider = std::shared_ptr<call_provider::CallProvider>();
  EXPECT_NO_THROW(FacilitiesScope accepted(std::move(none)));
}

// A test that puts its own facility in force and ends early (a failed
// ASSERT returns, an exception unwinds) leaves the record before it in
// force for the next test.
TEST(FacilitiesScope, TheRecordBeforeComesBackHoweverTheScopeEnds) {
  const auto before = facilities();
  auto sound = std::make_shared<sound_server::SimulatedSoundServer>();
  const auto ends_early = [&] {
    FacilitiesScope mine(FacilitiesScope::altered([&](Facilities& f) { f.sound_server = sound; }));
    EXPECT_EQ(facilities()->sound_server, sound);
    EXPECT_EQ(facilities()->hid, before->hid);  // the rest is the record in force
    throw std::runtime_error("early end");
  };
  EXPECT_THROW(ends_early(), std::runtime_error);
  EXPECT_EQ(facilities(), before);
  {
    FacilitiesScope outer(FacilitiesScope::altered([&](Facilities& f) { f.sound_server = sound; }));
    const auto middle = facilities();
    {
      FacilitiesScope inner(FacilitiesScope::altered([](Facilities& f) { f.settings_opener = "/bin/stand-in"; }));
      EXPECT_EQ(facilities()->sound_server, sound);
      EXPECT_EQ(facilities()->settings_opener, "/bin/stand-in");
    }
    EXPECT_EQ(facilities(), middle);
  }
  EXPECT_EQ(facilities(), before);
}

}  // namespace
}  // namespace selka::platform
