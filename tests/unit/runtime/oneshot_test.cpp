/*
 * Tests a one-shot channel: `oneshot<T>()` returns a sender and a receiver that carry at most one
 * value. The receiver either takes the value or sees `std::nullopt` once the sender is dropped or
 * overwritten unsent. `send` reports whether the value was accepted. Timed waits use a
 * `VirtualClock` that the fixture installs. Each such test first spins until the waiter's timer is
 * registered, and only then advances the clock.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "runtime/sync.hpp"

namespace selka::runtime {
namespace {

using namespace std::chrono_literals;

// Waits until a thread has reached its wait on the virtual clock.
void await_pending(const VirtualClock& vc, std::size_t n) {
  while (vc.pending() < n) std::this_thread::yield();
}

// Gives each test a fresh virtual clock, so a deadline passes only when the test calls `advance`.
// The clock is cleared with `nullptr` afterwards.
class OneshotTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(vc_); }
  void TearDown() override { set_clock(nullptr); }
  std::shared_ptr<VirtualClock> vc_ = std::make_shared<VirtualClock>();
};

TEST_F(OneshotTest, ValueCrossesThreads) {
  auto [tx, rx] = oneshot<std::string>();
  spawn_async_task([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); });
  EXPECT_EQ(rx.wait(), "hello");
  // Taken once: the channel is now decided and empty.
  EXPECT_EQ(rx.try_take(), std::nullopt);
}

TEST_F(OneshotTest, DroppingSenderUnsentWakesReceiverAsClosed) {
  auto [tx, rx] = oneshot<int>();
  // Moving the sender into a local drops it unsent when the lambda ends, on another thread, so
  // `rx.wait()` must be woken by the drop alone.
  std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(rx.wait(), std::nullopt);
  t.join();
}

TEST_F(OneshotTest, MoveAssigningOverASenderClosesItsChannel) {
  auto [tx1, rx1] = oneshot<int>();
  auto [tx2, rx2] = oneshot<int>();
  // Overwriting `tx1` closes channel 1 as a drop would. `tx1` then holds channel 2's sender, so
  // its send reaches `rx2`.
  tx1 = std::move(tx2);
  EXPECT_EQ(rx1.wait(), std::nullopt);
  EXPECT_TRUE(tx1.send(7));
  EXPECT_EQ(rx2.wait(), 7);
}

TEST_F(OneshotTest, SendFailsOnceReceiverIsGoneOrValueSent) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.send(1));
  // A second send returns false because the channel already holds a value.
  EXPECT_FALSE(tx.send(2));
  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(3));
}

TEST_F(OneshotTest, OnReadyGetsValueOrClose) {
  struct Case {
    const char* name;
    bool decide_before;  // the channel is decided before on_ready is set
    bool send;
  };
  // The cases cover both orders of registering `on_ready` and deciding, each with a send or a
  // drop. For example, in "dropped before" the channel is closed first, so `on_ready` must call
  // back with `std::nullopt` once set.
  for (Case c : {Case{"send after", false, true}, Case{"drop after", false, false},
                 Case{"sent before", true, true}, Case{"dropped before", true, false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<int>();
    // The outer optional is empty only if the callback never ran; an empty inner optional means it
    // reported a close.
    std::optional<std::optional<int>> got;
    auto decide = [&, tx = std::move(tx)]() mutable {
      if (c.send) tx.send(5);
      // After a send, this drop must not trigger a second callback.
      auto gone = std::move(tx);
    };
    if (c.decide_before) decide();
    std::move(rx).on_ready([&](std::optional<int> v) {
      EXPECT_FALSE(got.has_value()) << "called twice";
      got = v;
    });
    if (!c.decide_before) decide();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.send ? std::optional<int>(5) : std::nullopt);
  }
}

TEST_F(OneshotTest, ClockWaitTimesOutAndALateValueIsKept) {
  auto [tx, rx] = oneshot<int>();
  bool timed_out = false;
  std::optional<int> got = 0;
  std::thread waiter([&] { got = wait_until_clock(rx, 5000ms, &timed_out); });
  // Without this, the advances could happen before the waiter's timer exists.
  await_pending(*vc_, 1);
  vc_->advance(4999ms);
  EXPECT_EQ(vc_->pending(), 1u) << "gave up before its deadline";
  // This final 1ms brings the clock to exactly 5000ms, the deadline.
  vc_->advance(1ms);
  waiter.join();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(got, std::nullopt);
  // Timing out leaves the channel open, so a late send still succeeds and the value waits for
  // `try_take`.
  EXPECT_TRUE(tx.send(9));
  EXPECT_EQ(rx.try_take(), 9);
}

TEST_F(OneshotTest, ClockWaitReturnsValueAndCancelsItsTimer) {
  auto [tx, rx] = oneshot<int>();
  bool timed_out = true;
  std::optional<int> got;
  std::thread waiter([&] { got = wait_until_clock(rx, 1000ms, &timed_out); });
  await_pending(*vc_, 1);
  tx.send(4);
  waiter.join();
  EXPECT_EQ(got, 4);
  EXPECT_FALSE(timed_out);
  // No pending timer remains, so the wait cancelled its own.
  EXPECT_EQ(vc_->pending(), 0u);
}

TEST_F(OneshotTest, ClockWaitSeesDroppedSenderAsClosedNotTimedOut) {
  auto [tx, rx] = oneshot<int>();
  bool timed_out = true;
  std::optional<int> got = 0;
  std::thread waiter([&] { got = wait_until_clock(rx, 1000ms, &timed_out); });
  await_pending(*vc_, 1);
  { auto gone = std::move(tx); }
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  // A close is reported as `std::nullopt` with `timed_out` false, which separates it from a
  // timeout.
  EXPECT_FALSE(timed_out);
}

// Many rounds of a send racing a give-up: the value is either returned by the
// wait or still in the channel afterwards, never lost.
TEST_F(OneshotTest, ValueRacingTimeOutIsNeverLost) {
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = oneshot<int>();
    bool timed_out = false;
    std::optional<int> got;
    std::thread waiter([&] { got = wait_until_clock(rx, 10ms, &timed_out); });
    await_pending(*vc_, 1);
    // The send races the clock advance below, so either outcome can win.
    std::thread sender([tx = std::move(tx), i]() mutable { tx.send(i); });
    vc_->advance(10ms);
    waiter.join();
    sender.join();
    // The wait gave up, so the value must still be in the channel.
    if (!got) {
      EXPECT_TRUE(timed_out);
      got = rx.try_take();
    }
    ASSERT_EQ(got, i);
  }
}

}  // namespace
}  // namespace selka::runtime
