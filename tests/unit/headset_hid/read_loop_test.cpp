// The read loop on the virtual clock: its timing rules, lights and ends.
#include <gtest/gtest.h>

#include "loop_support.hpp"

namespace selka::headset_hid {
namespace {

using testing::FakeHeadsetTest;
using testing::sig;

using ReadLoop = FakeHeadsetTest;

TEST_F(ReadLoop, ChangesInTheFirst500MsOnlySetTheState) {
  start_loop();
  advance(100);
  buttons(true, false);  // the hook was already up when monitoring began
  advance(399);
  buttons(true, true);  // 499 ms
  EXPECT_EQ(signals.take(), std::vector<std::string>{});
  advance(1);  // 500 ms in: changes are reported from here on
  buttons(true, false);
  buttons(true, true);
  EXPECT_EQ(signals.take(), std::vector<std::string>{sig("mute-toggle")});
  advance(1600);
  buttons(false, true);  // the hook taken silently at 100 ms goes down
  EXPECT_EQ(signals.take(), std::vector<std::string>{sig("hook-switch-off")});
}

TEST_F(ReadLoop, AHookOnOf400MsEndsWithoutSignalAndOneOf401MsIsReported) {
  start_loop();
  advance(600);
  buttons(true, false);
  advance(400);
  buttons(false, false);
  EXPECT_EQ(signals.take(), std::vector<std::string>{sig("hook-switch-on")});
  buttons(true, false);
  advance(401);
  buttons(false, false);
  EXPECT_EQ(signals.take(), (std::vector<std::string>{sig("hook-switch-on"), sig("hook-switch-off")}));
}

TEST_F(ReadLoop, APickupByThePageAbsorbsTheHeadsetsOwnHookChangeFor2000Ms) {
  start_loop();
  advance(1000);
  indicate({.isRinging = false, .isOffHook = true});
  advance(300);
  buttons(true, false);  // the headset follows the page's pickup
  EXPECT_EQ(signals.take(), std::vector<std::string>{});
  advance(5000);
  buttons(false, false);  // the user hangs up on the headset
  EXPECT_EQ(signals.take(), std::vector<std::string>{sig("hook-switch-off")});

  indicate({.isRinging = false, .isOffHook = true});
  advance(2000);  // too late to be the page's own
  buttons(true, false);
  EXPECT_EQ(signals.take(), std::vector<std::string>{sig("hook-switch-on")});
}

TEST_F(ReadLoop, ALiftWhileRingingIsReportedAtOnce) {
  start_loop();
  advance(600);
  indicate({.isRinging = true, .isOffHook = false});
  buttons(true, false);
  EXPECT_EQ(signals.take(), std::vector<std::string>{sig("hook-switch-on")});
}

TEST_F(ReadLoop, MuteTogglesOncePerPressAndThePagesOwnMuteIsAbsorbedOnce) {
  start_loop();
  advance(600);
  buttons(false, true);
  buttons(false, false);
  buttons(false, true);
  buttons(false, false);
  EXPECT_EQ(signals.take(), (std::vector<std::string>{sig("mute-toggle"), sig("mute-toggle")}));

  buttons(true, false);
  (void)signals.take();
  indicate({.isRinging = false, .isOffHook = true, .isMuted = true});
  advance(100);
  buttons(true, true);  // the headset's mute follows the page
  EXPECT_EQ(signals.take(), std::vector<std::string>{});
  buttons(true, false);
  buttons(true, true);
  EXPECT_EQ(signals.take(), std::vector<std::string>{sig("mute-toggle")});
}

TEST_F(ReadLoop, OneReportThatChangesBothGivesTheHookSignalFirst) {
  start_loop();
  advance(600);
  buttons(true, true);
  EXPECT_EQ(signals.take(), (std::vector<std::string>{sig("hook-switch-on"), sig("mute-toggle")}));
}

TEST_F(ReadLoop, AReportOfAnotherIdChangesNothing) {
  start_loop();
  advance(600);
  fake->input(testing::kPath, {0x03, 0x03});
  (void)fake->wait_idle(testing::kPath);
  buttons(false, false);
  EXPECT_EQ(signals.take(), std::vector<std::string>{});
}

TEST_F(ReadLoop, LightsAreWrittenBeforeTheFirstReadAndOnEveryIndication) {
  (void)headset_set_indication({.isRinging = true, .isOffHook = false, .isMuted = true, .isOnHold = true});
  start_loop();
  // Ring and Hold; Mute stays dark while on hook.
  EXPECT_EQ(written(), std::vector<std::string>{"02 0c"});
  indicate({.isRinging = false, .isOffHook = true, .isMuted = true});
  indicate({.isRinging = false, .isOffHook = true, .isMuted = true});  // the same again is written again
  EXPECT_EQ(written(), (std::vector<std::string>{"02 0c", "02 03", "02 03"}));
}

TEST_F(ReadLoop, LightsInSeveralReportsAreWrittenInAscendingReportId) {
  // Off-Hook in output report 2, Ring in output report 1, the hook switch in
  // input report 1.
  (void)headset_set_indication({.isRinging = true, .isOffHook = true});
  start_loop("85 02 05 08 09 17 75 01 95 01 91 02 85 01 09 18 91 02 05 0b 09 20 81 02");
  EXPECT_EQ(written(), (std::vector<std::string>{"01 01", "02 01"}));
}

TEST_F(ReadLoop, ADeviceWithoutLightsIsNeverWritten) {
  start_loop("05 0b 09 20 75 01 95 01 81 02");
  indicate({.isRinging = true, .isOffHook = true});
  EXPECT_EQ(written(), std::vector<std::string>{});
}

TEST_F(ReadLoop, ARefusedFirstWriteEndsMonitoringBeforeAnyRead) {
  plug();
  fake->fail_writes(testing::kPath, "hidapi error: write refused");
  start_loop();
  (void)fake->wait_open_handles_at_most(testing::kPath, 0);
  loop.join();
  EXPECT_EQ(signals.take(), std::vector<std::string>{sig("disconnected")});
  EXPECT_FALSE(running->is_running());
  EXPECT_EQ(fake->waits(testing::kPath), 0u);
}

TEST_F(ReadLoop, UnplugGivesOneDisconnectedAndClosesTheDevice) {
  start_loop();
  fake->unplug(testing::kPath);
  ASSERT_TRUE(fake->wait_open_handles_at_most(testing::kPath, 0));
  loop.join();
  EXPECT_EQ(signals.take(), std::vector<std::string>{sig("disconnected")});
  EXPECT_FALSE(running->is_running());
}

TEST_F(ReadLoop, AStoppedLoopEndsWithinOneReadAndSendsNothingMore) {
  start_loop();
  advance(600);
  buttons(true, false);
  (void)signals.take();
  running->stop();
  // A failure that lands after the stop is no disconnection of a session.
  fake->fail_reads(testing::kPath, "hidapi error: gone");
  ASSERT_TRUE(fake->wait_open_handles_at_most(testing::kPath, 0));
  loop.join();
  EXPECT_EQ(signals.take(), std::vector<std::string>{});
}

TEST(LightReports, FollowTheLayoutAndSkipWhatCannotBeAllocated) {
  CallControlLayout l;
  l.led_off_hook = ControlBit{2, 1, 0x10};
  l.led_ring = ControlBit{1, 0, 0x01};
  l.led_mute = ControlBit{2, 5, 0x01};  // beyond report 2's two bytes: skipped
  l.led_hold = ControlBit{7, 0, 0x80};  // no length known: one byte
  l.output_report_lengths = {{1, 1}, {2, 2}};
  const HeadsetIndication all{.isRinging = true, .isOffHook = true, .isMuted = true, .isOnHold = true};
  EXPECT_EQ(build_light_reports(l, all),
            (std::vector<LightReport>{{1, {1, 0x01}}, {2, {2, 0x00, 0x10}}, {7, {7, 0x80}}}));
  EXPECT_EQ(build_light_reports(l, {}), (std::vector<LightReport>{{1, {1, 0}}, {2, {2, 0, 0}}, {7, {7, 0}}}));
  // Report 2's buffer cannot be had: the other reports still go out.
  auto refuse_two_bytes = [](std::size_t n) -> std::vector<std::uint8_t> {
    if (n == 2) throw std::bad_alloc();
    return std::vector<std::uint8_t>(n);
  };
  EXPECT_EQ(build_light_reports(l, all, refuse_two_bytes),
            (std::vector<LightReport>{{1, {1, 0x01}}, {7, {7, 0x80}}}));
}

}  // namespace
}  // namespace selka::headset_hid
