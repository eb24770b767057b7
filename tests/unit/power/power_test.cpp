// Sleep and wake: the simulated announcements reach main, and logind's
// PrepareForSleep on a private bus (with a stand-in logind owned here) does
// too; without a bus nothing happens and nothing fails.
#include <gtest/gtest.h>

#include "platform/facilities.hpp"
#include "power/power.hpp"
#include "support/headless_app.hpp"
#include "support/on_main.hpp"
#include "support/private_buses.hpp"

namespace selka::power {
namespace {

using platform::sleep_wake::Announcement;

std::vector<std::string> power_events(testing::HeadlessApp& app) {
  std::vector<std::string> out;
  for (auto& e : app.backend.take_events()) {
    if (e.name != "system-will-sleep" && e.name != "system-did-wake") continue;
    EXPECT_EQ(e.target, "main");
    EXPECT_FALSE(e.payload_json.has_value());
    out.push_back(e.name);
  }
  return out;
}

// The power events that come next, once any has come (none when none does).
std::vector<std::string> next_power_events(testing::HeadlessApp& app) {
  std::vector<std::string> seen;
  (void)testing::eventually([&] {
    for (auto& e : power_events(app)) seen.push_back(e);
    return !seen.empty();
  });
  return seen;
}

void observe_both(const shell::ShellHandle& app) {
  // As the start-up hook registers them, on the main thread.
  testing::on_main(app, [](shell::ShellHandle main) {
    add_observer(main, Announcement::WillSleep, "system-will-sleep");
    add_observer(main, Announcement::DidWake, "system-did-wake");
  });
}

// The program on logind's announcements, as the system bus in force carries
// them, with both observed.
struct ObservingLogind {
  std::shared_ptr<platform::sleep_wake::LogindSleepWake> source = platform::sleep_wake::make_logind_sleep_wake();
  platform::FacilitiesScope facilities{
      platform::FacilitiesScope::altered([this](platform::Facilities& f) { f.sleep_wake = source; })};
  testing::HeadlessApp app;

  // True once the program runs and observes.
  bool start() {
    if (!app.start(testing::definition())) return false;
    observe_both(app.handle());
    return true;
  }
};

TEST(SleepWake, EachAnnouncementSendsOneEvent) {
  auto source = std::make_shared<platform::sleep_wake::SimulatedSleepWake>();
  platform::FacilitiesScope facilities(
      platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.sleep_wake = source; }));
  testing::HeadlessApp app;
  ASSERT_TRUE(app.start(testing::definition()));
  const std::size_t tokens = OBSERVERS.size();
  observe_both(app.handle());
  EXPECT_EQ(OBSERVERS.size(), tokens + 2);
  source->announce(Announcement::WillSleep);
  source->announce(Announcement::DidWake);
  source->announce(Announcement::DidWake);
  EXPECT_EQ(power_events(app), (std::vector<std::string>{"system-will-sleep", "system-did-wake", "system-did-wake"}));
}

TEST(SleepWake, LogindOnThePrivateSystemBus) {
  testing::LogindOnAPrivateSystemBus system;
  if (system.skip_reason()) GTEST_SKIP() << *system.skip_reason();
  testing::FakeLogind& logind = system.logind();
  ASSERT_TRUE(logind.owned());

  ObservingLogind program;
  ASSERT_TRUE(program.start());
  ASSERT_TRUE(program.source->wait_listening(testing::kPatience));

  logind.prepare_for_sleep(true);
  ASSERT_EQ(next_power_events(program.app), std::vector<std::string>{"system-will-sleep"});
  logind.prepare_for_sleep(false);
  ASSERT_EQ(next_power_events(program.app), std::vector<std::string>{"system-did-wake"});
}

TEST(SleepWake, NoSystemBusMeansNoEventsAndNoFailure) {
  testing::NoSystemBus system;
  ObservingLogind program;
  ASSERT_TRUE(program.start());
  EXPECT_FALSE(program.source->wait_listening(testing::kPatience));
  EXPECT_TRUE(power_events(program.app).empty());
  // The application goes on answering its pages.
  auto answer = program.app.call("no_such_command");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload_json, R"("Command no_such_command not found")");
}

}  // namespace
}  // namespace selka::power
