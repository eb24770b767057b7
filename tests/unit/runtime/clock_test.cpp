/*
 * Tests the virtual clock's timer queue (due order, timers set or cancelled from inside timers,
 * sleeping threads), the swap of the process-wide clock, and a timer on the real clock. Each
 * virtual test arranges timers with call_after, moves time with advance and then checks the labels
 * recorded and what is still pending. record and fired take the mutex, so the list may be written
 * from whichever thread runs a timer.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sync.hpp"
#include "support/patience.hpp"

namespace selka::runtime {
namespace {

using namespace std::chrono_literals;

class VirtualClockTest : public ::testing::Test {
 protected:
  void record(std::string s) {
    std::lock_guard lock(m_);
    fired_.push_back(std::move(s));
  }
  std::vector<std::string> fired() {
    std::lock_guard lock(m_);
    return fired_;
  }
  VirtualClock vc_;
  std::mutex m_;
  std::vector<std::string> fired_;
};

// Equal due times fire in the order they were set, so b20 comes before b20-second. Advancing 35ms
// passes the 10, 20, 20 and 30 marks. The 40ms timer stays pending until 5ms more.
TEST_F(VirtualClockTest, AdvanceRunsDueTimersInDueOrder) {
  vc_.call_after(30ms, [&] { record("c30"); });
  vc_.call_after(10ms, [&] { record("a10"); });
  vc_.call_after(20ms, [&] { record("b20"); });
  vc_.call_after(20ms, [&] { record("b20-second"); });
  vc_.call_after(40ms, [&] { record("d40"); });
  auto start = vc_.now();
  vc_.advance(35ms);
  EXPECT_EQ(fired(), (std::vector<std::string>{"a10", "b20", "b20-second", "c30"}));
  EXPECT_EQ(vc_.now() - start, 35ms);
  EXPECT_EQ(vc_.pending(), 1u);
  vc_.advance(5ms);
  EXPECT_EQ(fired().back(), "d40");
  EXPECT_EQ(vc_.pending(), 0u);
}

// The callback reads now as 10ms, its own due time, not the 30ms end of the advance. The chained
// 5ms timer falls due at 15ms, before plain20. The 50ms one falls due at 60ms and stays pending.
TEST_F(VirtualClockTest, TimerSeesItsOwnDueTimeAndMaySetMoreTimers) {
  auto start = vc_.now();
  Duration seen{};
  vc_.call_after(10ms, [&] {
    seen = std::chrono::duration_cast<Duration>(vc_.now() - start);
    // Falls due inside the same advance: runs in it.
    vc_.call_after(5ms, [&] { record("chained15"); });
    // Beyond it: waits for the next.
    vc_.call_after(50ms, [&] { record("chained60"); });
  });
  vc_.call_after(20ms, [&] { record("plain20"); });
  vc_.advance(30ms);
  EXPECT_EQ(seen, 10ms);
  EXPECT_EQ(fired(), (std::vector<std::string>{"chained15", "plain20"}));
  EXPECT_EQ(vc_.pending(), 1u);
}

// cancel returns true only while the timer is pending. A second cancel returns false, and so does
// a cancel after the timer has fired.
TEST_F(VirtualClockTest, CancelStopsPendingTimerOnlyOnce) {
  auto id = vc_.call_after(10ms, [&] { record("cancelled"); });
  auto other = vc_.call_after(10ms, [&] { record("kept"); });
  EXPECT_TRUE(vc_.cancel(id));
  EXPECT_FALSE(vc_.cancel(id));
  vc_.advance(10ms);
  EXPECT_EQ(fired(), std::vector<std::string>{"kept"});
  EXPECT_FALSE(vc_.cancel(other)) << "a fired timer is no longer pending";
}

// The 10ms callback removes the 20ms timer during the same advance, so that timer never runs even
// though 30ms passes its due time.
TEST_F(VirtualClockTest, TimerMayCancelALaterOne) {
  TimerId later = vc_.call_after(20ms, [&] { record("later"); });
  vc_.call_after(10ms, [&] { EXPECT_TRUE(vc_.cancel(later)); });
  vc_.advance(30ms);
  EXPECT_TRUE(fired().empty());
}

TEST_F(VirtualClockTest, SleeperWakesOnlyOnceItsDeadlinePassed) {
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    vc_.sleep_for(100ms);
    woke = true;
  });
  while (vc_.pending() < 1) std::this_thread::yield();
  // The loop above waits until sleep_for has set its deadline as a pending timer. Advancing first
  // would leave the sleeper with nothing to wake it.
  vc_.advance(99ms);
  EXPECT_EQ(vc_.pending(), 1u);
  EXPECT_FALSE(woke.load());
  vc_.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(vc_.pending(), 0u);
}

TEST(Clock, SetClockSwapsAndRestores) {
  auto vc = std::make_shared<VirtualClock>();
  set_clock(vc);
  EXPECT_EQ(&clock(), vc.get());
  // Passing nullptr puts back the default clock, which is no longer the virtual one.
  set_clock(nullptr);
  EXPECT_NE(dynamic_cast<VirtualClock*>(&clock()), vc.get());
}

// On the real clock nothing may depend on how fast this thread runs: the
// timer that is cancelled is due long after the test has ended, so cancel
// always comes first. Its aborted wait completes at once: a callback run
// for it would show in nearly every run by the time the other has fired.
TEST(Clock, RealTimerFiresOnAWorkerAndCancelPreventsFiring) {
  // Puts the real clock in force, whatever an earlier test set.
  set_clock(nullptr);
  auto [tx, rx] = oneshot<std::thread::id>();
  auto shared = std::make_shared<OneshotSender<std::thread::id>>(std::move(tx));
  auto cancelled_ran = std::make_shared<std::atomic<bool>>(false);
  TimerId never = clock().call_after(24h, [cancelled_ran] { *cancelled_ran = true; });
  EXPECT_TRUE(clock().cancel(never));
  EXPECT_FALSE(clock().cancel(never));
  TimerId fired = clock().call_after(2ms, [shared] { shared->send(std::this_thread::get_id()); });
  auto fired_on = rx.wait_for(selka::testing::kPatience);
  ASSERT_TRUE(fired_on.has_value());
  // The timer ran on a thread other than the test's.
  EXPECT_NE(*fired_on, std::this_thread::get_id());
  EXPECT_FALSE(clock().cancel(fired)) << "a timer that fired is no longer pending";
  EXPECT_FALSE(cancelled_ran->load());
}

}  // namespace
}  // namespace selka::runtime
