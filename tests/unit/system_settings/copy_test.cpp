// Copying the selection on the simulated keyboard and the virtual clock:
// trust first, the wait for the shortcut's modifiers (every 20 ms, at most
// 2 s), Ctrl+C with a pause before each event, a Control left down by a
// failure brought up again, two copies never interleaved; and the same
// through the whole program.
#include <gtest/gtest.h>

#include <future>

#include "platform/facilities.hpp"
#include "json/record.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "runtime/runtime.hpp"
#include "support/patience.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "system_settings/system_settings.hpp"

namespace selka::system_settings {
namespace {

using namespace std::chrono_literals;
namespace kb = platform::keyboard;

// Exact error text a copy returns when the keyboard is not trusted; the bridge test expects the
// same text as a JSON string.
const std::string NOT_TRUSTED =
    "Accessibility permission required. Enable Selka in an X11 session (XTest) \u2192 Accessibility.";
const std::string TIMED_OUT = "Timed out waiting for shortcut modifiers to be released";

// Turns every event the simulated keyboard recorded into its describe() text, in posting order, so
// a test can compare a whole sequence against a list such as CTRL_C.
std::vector<std::string> posted(kb::SimulatedKeyboard& keyboard) {
  std::vector<std::string> out;
  for (const auto& k : keyboard.posted()) out.push_back(kb::SimulatedKeyboard::describe(k));
  return out;
}

// One copy posts Control down first and Control up last, with the C press and release between
// them.
const std::vector<std::string> CTRL_C = {"control down", "c down", "c up", "control up"};

// Each test gets a fresh simulated keyboard, installed through a facilities scope, and a virtual
// clock set as the runtime clock; TearDown clears the clock before it drops the scope.
class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    keyboard = std::make_shared<kb::SimulatedKeyboard>();
    facilities_.emplace(platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.keyboard = keyboard; }));
    clock = std::make_shared<runtime::VirtualClock>();
    // The copy's waits go through this clock, so virtual time moves only when drive advances it.
    runtime::set_clock(clock);
  }
  void TearDown() override {
    runtime::set_clock(nullptr);
    facilities_.reset();
  }

  // Runs that many copies at once and moves the clock on in 1 ms steps
  // whenever one of them waits, until all have answered; each_ms sees the
  // time moved so far after every step.
  std::vector<Status> drive(int copies, std::function<void(std::int64_t elapsed_ms)> each_ms = {}) {
    // std::launch::async puts each copy on its own thread, so the copies run at once and block on
    // the virtual clock while this thread moves it.
    std::vector<std::future<Status>> running;
    for (int i = 0; i < copies; ++i) running.push_back(std::async(std::launch::async, copy_selection_to_clipboard));
    // Polls each future with a zero wait, so checking never blocks the loop that moves the clock.
    auto all_ready = [&] {
      for (auto& f : running)
        if (f.wait_for(0ms) != std::future_status::ready) return false;
      return true;
    };
    // A copy that waits 2 s takes 2000 steps: a short pace keeps that quick.
    selka::testing::eventually(
        [&] {
          // Checked before advancing, so elapsed_ms stops at the moment the last copy answered: 80
          // for one plain copy.
          if (all_ready()) return true;
          // Time moves only while some copy is waiting on the clock, so it never runs ahead of a
          // copy that is busy between waits; 1 ms steps wake each 20 ms test or pause at its exact
          // millisecond.
          if (clock->pending() > 0) {
            clock->advance(1ms);
            ++elapsed_ms;
            // The callback runs on the test's thread after the step, while the copy sleeps until
            // its next wake.
            if (each_ms) each_ms(elapsed_ms);
          }
          return false;
        },
        selka::testing::kPatience, 50us);
    std::vector<Status> out;
    // get() rethrows any exception a copy threw.
    for (auto& f : running) out.push_back(f.get());
    return out;
  }

  std::shared_ptr<kb::SimulatedKeyboard> keyboard;
  std::optional<platform::FacilitiesScope> facilities_;
  std::shared_ptr<runtime::VirtualClock> clock;
  // Virtual milliseconds that drive has advanced, which tests compare with the expected waits.
  std::int64_t elapsed_ms = 0;
};

TEST_F(Copy, WithoutTrustNothingIsPosted) {
  keyboard->set_trusted(false);
  keyboard->set_modifiers_held(true);
  // The permission status follows the same trust flag: false here, true once it is set back.
  EXPECT_FALSE(accessibility_permission_status());
  // Called directly, without driving the clock: an untrusted copy must answer before any wait, and
  // the held modifiers show that trust is checked first.
  auto r = copy_selection_to_clipboard();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NOT_TRUSTED);
  EXPECT_TRUE(posted(*keyboard).empty());
  keyboard->set_trusted(true);
  EXPECT_TRUE(accessibility_permission_status());
}

TEST_F(Copy, PostsCtrlCWithAPauseBeforeEachEvent) {
  auto r = drive(1);
  EXPECT_TRUE(r[0].has_value());
  EXPECT_EQ(posted(*keyboard), CTRL_C);
  // Four pauses of 20 ms, one before each of the four events; the modifiers are free at the first
  // test, so that wait adds nothing.
  EXPECT_EQ(elapsed_ms, 80);
}

TEST_F(Copy, ModifiersHeldThroughoutTimeOutAfterTwoSecondsWithNoKeySent) {
  keyboard->set_modifiers_held(true);
  auto r = drive(1);
  ASSERT_FALSE(r[0].has_value());
  EXPECT_EQ(r[0].error(), TIMED_OUT);
  EXPECT_TRUE(posted(*keyboard).empty());
  // Testing every 20 ms, the test at 2000 ms still finds the modifiers held, so the copy fails
  // there before any pause.
  EXPECT_EQ(elapsed_ms, 2000) << "the last test comes at 2 s";
}

TEST_F(Copy, KeysFollowTheReleaseOfTheModifiersAtTheNextTest) {
  keyboard->set_modifiers_held(true);
  auto r = drive(1, [&](std::int64_t ms) {
    // A release at 1005 ms falls between the tests at 1000 and 1020, so the copy sees it at 1020
    // and adds 80 ms of pauses: 1100 in all.
    if (ms == 1005) keyboard->set_modifiers_held(false);
  });
  EXPECT_TRUE(r[0].has_value());
  EXPECT_EQ(posted(*keyboard), CTRL_C);
  EXPECT_EQ(elapsed_ms, 1020 + 80) << "tested at 1020 ms, then four pauses";
}

TEST_F(Copy, AFailedEventEndsTheCopyAndBringsControlBackUp) {
  struct Case {
    bool no_source;
    int failing_event;  // -1: none
    std::string error;
    std::vector<std::string> posted;
  };
  // failing_event indexes the four events of CTRL_C from 0; a failure at event 1 or later still
  // posts control up, so Control is never left down, while a failure at event 0 or a missing
  // source posts nothing.
  const std::vector<Case> cases = {
      {true, -1, "no connection could be established: (failed creating event source)", {}},
      {false, 0, "simulating input failed: (failed creating event to press the key)", {}},
      {false, 1, "simulating input failed: (failed creating event to press the key)", {"control down", "control up"}},
      {false, 2, "simulating input failed: (failed creating event to release the key)",
       {"control down", "c down", "control up"}},
      {false, 3, "simulating input failed: (failed creating event to release the key)",
       {"control down", "c down", "c up", "control up"}},
  };
  for (const auto& c : cases) {
    // SetUp gives each case a new keyboard and clock; emplace on the held optional first destroys
    // the previous facilities scope.
    SetUp();
    keyboard->fail_source(c.no_source);
    keyboard->fail_event(c.failing_event);
    // Driven rather than called directly, because a failure after the first pause needs the clock
    // moved.
    auto r = drive(1);
    ASSERT_FALSE(r[0].has_value()) << c.error;
    EXPECT_EQ(r[0].error(), c.error);
    EXPECT_EQ(posted(*keyboard), c.posted) << c.error;
  }
}

TEST_F(Copy, TwoCopiesAtOnceNeverInterleave) {
  auto r = drive(2);
  EXPECT_TRUE(r[0].has_value());
  EXPECT_TRUE(r[1].has_value());
  std::vector<std::string> twice = CTRL_C;
  twice.insert(twice.end(), CTRL_C.begin(), CTRL_C.end());
  // Two whole Ctrl+C sequences back to back: one copy's four events all come before the other's
  // first.
  EXPECT_EQ(posted(*keyboard), twice);
}

// The program's commands reach the same copy: success answers JSON null, and an untrusted copy
// answers its error text as a JSON string.
TEST(CopyBridge, TheCommandsAnswerThePage) {
  auto keyboard = std::make_shared<kb::SimulatedKeyboard>();
  platform::FacilitiesScope facilities(
      platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.keyboard = keyboard; }));
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(app.call("accessibility_permission_status").payload_json, "true");
  auto copied = app.call("copy_selection_to_clipboard");
  EXPECT_TRUE(copied.ok);
  EXPECT_EQ(copied.payload_json, "null");
  EXPECT_EQ(posted(*keyboard), CTRL_C);
  keyboard->set_trusted(false);
  EXPECT_EQ(app.call("accessibility_permission_status").payload_json, "false");
  EXPECT_EQ(app.call("copy_selection_to_clipboard").payload_json, json::write_compact(json::Value(NOT_TRUSTED)));
}

}  // namespace
}  // namespace selka::system_settings
