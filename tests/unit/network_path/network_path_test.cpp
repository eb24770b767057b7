// The network path: the signature and the reporting rule as tables, the
// monitor's paths reaching the page, and the rtnetlink monitor in a network
// namespace of the test's own with routes added, deleted and moved.
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/facilities.hpp"
#include "network_path/network_path.hpp"
#include "support/headless_app.hpp"
#include "support/private_services.hpp"

namespace selka::network_path {
namespace {

using platform::network_path::Interface;
using platform::network_path::InterfaceType;
using platform::network_path::Path;
using platform::network_path::PathStatus;

// Path builders. Only a Satisfied path's interfaces appear in its signature.
Path satisfied(std::vector<Interface> interfaces) { return Path{PathStatus::Satisfied, std::move(interfaces)}; }
Path unsatisfied() { return Path{PathStatus::Unsatisfied, {}}; }
// Fixed interfaces whose types show in signatures as 1 (Wifi), 3 (WiredEthernet) and 0 (Other).
const Interface en0{"en0", InterfaceType::Wifi};
const Interface en5{"en5", InterfaceType::WiredEthernet};
const Interface utun3{"utun3", InterfaceType::Other};

// path_signature joins name:type-code pairs with commas, in the given order. A Satisfied path with
// no interfaces gives an empty string. Any other status gives "unsatisfied" whatever its
// interfaces. From the table, Loopback is 4 and Cellular is 2.
TEST(PathSignature, Table) {
  struct Case {
    Path path;
    const char* signature;
  } cases[] = {
      {satisfied({en0}), "en0:1"},
      {satisfied({en0, utun3}), "en0:1,utun3:0"},
      {satisfied({{"lo", InterfaceType::Loopback}, {"wwan0", InterfaceType::Cellular}}), "lo:4,wwan0:2"},
      {satisfied({}), ""},
      {unsatisfied(), "unsatisfied"},
      {Path{PathStatus::Invalid, {en0}}, "unsatisfied"},
      {Path{PathStatus::Satisfiable, {en0}}, "unsatisfied"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_signature(c.path), c.signature);
}

// Each sequence starts fresh; `sent` marks the updates that are reported.
TEST(ReportableChange, SequenceTable) {
  // is_reportable_change stores every signature in LAST_PATH. It reports only when an earlier
  // signature exists, the new one differs from it, and the new path is satisfied. For example, en0
  // → unsatisfied → en0 gives false, false, true.
  struct Case {
    const char* what;
    std::vector<Path> paths;
    std::vector<bool> sent;
  } cases[] = {
      {"first update only records", {satisfied({en0})}, {false}},
      {"unsatisfied first, then satisfied", {unsatisfied(), satisfied({en0})}, {false, true}},
      {"an interface joins", {satisfied({en0}), satisfied({en0, utun3})}, {false, true}},
      {"the same path again", {satisfied({en0}), satisfied({en0})}, {false, false}},
      {"lost and back", {satisfied({en0}), unsatisfied(), satisfied({en0})}, {false, false, true}},
      {"order alone changes", {satisfied({en0, en5}), satisfied({en5, en0})}, {false, true}},
      {"no interfaces after some", {satisfied({en0}), satisfied({})}, {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *LAST_PATH.lock() = std::nullopt;
    // LAST_PATH was reset just above, so the first update of each case sees no earlier signature.
    for (std::size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(is_reportable_change(c.paths[i]), c.sent[i]) << i;
    // Whatever was reported, the store ends up holding the last path's signature.
    EXPECT_EQ(*LAST_PATH.lock(), path_signature(c.paths.back()));
  }
}

// A poisoned store is still read and written: the change from en0:1 to en5:3 is reported and
// stored. The poison is cleared afterwards so that later tests are not affected.
TEST(ReportableChange, APoisonedStoreIsUsedAllTheSame) {
  *LAST_PATH.lock() = std::string("en0:1");
  LAST_PATH.poison();
  EXPECT_TRUE(is_reportable_change(satisfied({en5})));
  EXPECT_EQ(*LAST_PATH.lock(), "en5:3");
  LAST_PATH.clear_poison();
}

// Takes every event the headless backend recorded and keeps only the network-did-change ones; all
// others are discarded.
std::vector<backends::headless::EventRecord> network_events(testing::HeadlessApp& app) {
  std::vector<backends::headless::EventRecord> out;
  for (auto& e : app.backend.take_events())
    if (e.name == "network-did-change") out.push_back(std::move(e));
  return out;
}

// Three deliveries give one event: the first only records, the second adds an interface, and the
// third is unsatisfied. The single event goes to main with no payload.
TEST(NetworkMonitor, SimulatedPathsReachMainWithoutPayload) {
  *LAST_PATH.lock() = std::nullopt;
  auto monitor = std::make_shared<platform::network_path::SimulatedPathMonitor>();
  platform::FacilitiesScope facilities(
      platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.path_monitor = monitor; }));
  testing::HeadlessApp app;
  ASSERT_TRUE(app.start(testing::definition()));
  init(app.handle());
  ASSERT_TRUE(monitor->deliver(satisfied({en0})));
  ASSERT_TRUE(monitor->deliver(satisfied({en0, utun3})));
  ASSERT_TRUE(monitor->deliver(unsatisfied()));
  auto events = network_events(app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_FALSE(events[0].payload_json.has_value());
}

// ---- rtnetlink in a namespace of the test's own ----------------------------------

class Namespace : public ::testing::Test {
 protected:
  // Skips unless ip exists and a new network namespace can be made. It then adds two veth pairs
  // with addresses, installs the rtnetlink monitor and starts the app, so the monitor sees only
  // this namespace's routes.
  void SetUp() override {
    if (auto missing = testing::missing_program("/usr/sbin/ip")) GTEST_SKIP() << *missing;
    // Threads made from now on by this thread (the monitor's, ip's) share it.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace (needs root): " << std::strerror(errno);
    // Two pairs, so that taking one down leaves the other's carrier alone.
    for (auto args : std::vector<std::vector<std::string>>{
             {"link", "add", "selka0", "type", "veth", "peer", "name", "selka0p"},
             {"link", "add", "selka1", "type", "veth", "peer", "name", "selka1p"},
             {"link", "set", "selka0p", "up"},
             {"link", "set", "selka1p", "up"},
             {"link", "set", "selka0", "up"},
             {"link", "set", "selka1", "up"},
             {"address", "add", "192.0.2.10/24", "dev", "selka0"},
             {"address", "add", "198.51.100.10/24", "dev", "selka1"}}) {
      // A failing ip command skips the test instead of failing it.
      if (!ip(args)) GTEST_SKIP() << "ip " << args[0] << " " << args[1] << " failed (no veth support?)";
    }
    *LAST_PATH.lock() = std::nullopt;
    facilities_.emplace(platform::FacilitiesScope::altered(
        [](platform::Facilities& f) { f.path_monitor = platform::network_path::make_rtnetlink_monitor(); }));
    ASSERT_TRUE(app_.start(testing::definition()));
    init(app_.handle());
  }

  // Runs /usr/sbin/ip with the given arguments; returns true when it exits with 0.
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    return testing::run_program(args) == 0;
  }
  // Waits until the monitor has seen `signature` and `events` events in all.
  void expect(const std::string& signature, std::size_t events) {
    // Events are moved into seen_ as they arrive, because network_events drains the backend's
    // list.
    bool reached = testing::eventually([&] {
      for (auto& e : network_events(app_)) seen_.push_back(std::move(e));
      return *LAST_PATH.lock() == signature && seen_.size() >= events;
    });
    EXPECT_TRUE(reached) << "last: " << LAST_PATH.lock()->value_or("(none)") << ", events " << seen_.size();
    // The count is checked exactly once reached, so an extra event also fails the test.
    EXPECT_EQ(seen_.size(), events) << "at " << signature;
  }

  std::optional<platform::FacilitiesScope> facilities_;
  testing::HeadlessApp app_;
  std::vector<backends::headless::EventRecord> seen_;
};

TEST_F(Namespace, RoutesAddedDeletedAndMovedGiveTheEventsOfTheRule) {
  // No default route yet, so the path is unsatisfied and nothing is reported. The veth devices
  // later show with type code 3.
  expect("unsatisfied", 0);  // no default route yet: recorded only
  ASSERT_TRUE(ip({"route", "add", "default", "via", "192.0.2.1", "dev", "selka0", "metric", "100"}));
  // A default route via selka0 gives selka0:3 and the first event.
  expect("selka0:3", 1);
  ASSERT_TRUE(ip({"route", "del", "default", "via", "192.0.2.1", "dev", "selka0", "metric", "100"}));
  // Losing the route is recorded but not reported: the count stays at 1.
  expect("unsatisfied", 1);
  ASSERT_TRUE(ip({"route", "add", "default", "via", "192.0.2.1", "dev", "selka0", "metric", "100"}));
  // Returning to the same signature after unsatisfied is reported again.
  expect("selka0:3", 2);
  ASSERT_TRUE(ip({"route", "add", "default", "via", "198.51.100.1", "dev", "selka1", "metric", "200"}));
  // A second default route puts selka1 after selka0 in the signature.
  expect("selka0:3,selka1:3", 3);
  // A rename needs the link down, which takes its route away.
  ASSERT_TRUE(ip({"link", "set", "selka1", "down"}));
  // Taking selka1 down drops its route, which changes the signature and is reported.
  expect("selka0:3", 4);
  ASSERT_TRUE(ip({"link", "set", "selka1", "name", "selka9"}));
  ASSERT_TRUE(ip({"link", "set", "selka9", "up"}));
  ASSERT_TRUE(ip({"route", "add", "default", "via", "198.51.100.1", "dev", "selka9", "metric", "200"}));
  // The renamed link comes back under its new name, giving a new signature and the fifth event.
  expect("selka0:3,selka9:3", 5);
  // Every event, whatever the change, targets main and carries no payload.
  for (const auto& e : seen_) {
    EXPECT_EQ(e.target, "main");
    EXPECT_FALSE(e.payload_json.has_value());
  }
}

}  // namespace
}  // namespace selka::network_path
