#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "support/patience.hpp"

namespace selka::runtime {
namespace {

using namespace std::chrono_literals;

// Waits that would otherwise hang the suite when the code under test
// deadlocks are bounded by the tests' one limit; it never decides a passing
// result.
using selka::testing::kPatience;

TEST(BlockingPool, GrowsBeyondWorkerCountSoBlockedClosuresAllRun) {
  // Each closure blocks until all of them have started: with a fixed pool of
  // the worker count this never completes.
  const int n = static_cast<int>(std::thread::hardware_concurrency()) + 24;
  std::latch all_started(n);
  std::atomic<int> done{0};
  auto [tx, rx] = oneshot<bool>();
  auto shared_tx = std::make_shared<OneshotSender<bool>>(std::move(tx));
  for (int i = 0; i < n; ++i) {
    spawn_blocking([&, shared_tx, n] {
      all_started.arrive_and_wait();
      if (++done == n) shared_tx->send(true);
    });
  }
  shared_tx.reset();
  bool timed_out = false;
  EXPECT_EQ(rx.wait_for(kPatience, &timed_out), true);
  EXPECT_FALSE(timed_out);
}

TEST(BlockingPool, RunBlockingReturnsResultAndRethrows) {
  EXPECT_EQ(run_blocking([] { return 6 * 7; }), 42);
  auto id = run_blocking([] { return std::this_thread::get_id(); });
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_THROW(run_blocking([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(BlockingPool, RunBlockingFromAsyncTaskDoesNotStarveWorkers) {
  // Every worker waits on a blocking closure at once; the blocking pool must
  // not depend on the workers to make progress.
  const int n = 16;
  std::atomic<int> done{0};
  std::latch finished(n);
  for (int i = 0; i < n; ++i) {
    spawn_async_task([&] {
      done += run_blocking([] { return 1; });
      finished.count_down();
    });
  }
  finished.wait();
  EXPECT_EQ(done.load(), n);
}

TEST(AsyncTasks, ThrowingTaskLeavesWorkersServing) {
  for (int i = 0; i < 32; ++i) spawn_async_task([] { throw std::runtime_error("task failure"); });
  auto [tx, rx] = oneshot<int>();
  spawn_async_task([tx = std::move(tx)]() mutable { tx.send(1); });
  bool timed_out = false;
  EXPECT_EQ(rx.wait_for(kPatience, &timed_out), 1);
  EXPECT_FALSE(timed_out);
}

// A lane's work, and the timers armed from it, all run on one thread of
// the runtime's own; consecutive lanes are different ones.
TEST(Lanes, ALanesWorkAndTheTasksAndTimersItStartsRunOnItsOneThread) {
  set_clock(nullptr);
  boost::asio::io_context& first = lane();
  EXPECT_NE(&lane(), &first);
  EXPECT_EQ(&io_here(), &io()) << "a thread outside the lanes arms its timers on the workers' io_context";

  constexpr int kTasks = 50;
  auto seen = std::make_shared<std::vector<std::thread::id>>();
  auto [tx, rx] = oneshot<bool>();
  auto done = std::make_shared<OneshotSender<bool>>(std::move(tx));
  for (int i = 0; i < kTasks; ++i) {
    boost::asio::post(first, [&first, seen, done, i] {
      seen->push_back(std::this_thread::get_id());
      if (i + 1 < kTasks) return;
      const bool here = &io_here() == &first;
      spawn_async_task([seen, done, here] {
        seen->push_back(std::this_thread::get_id());
        clock().call_after(std::chrono::milliseconds(1), [seen, done, here] {
          seen->push_back(std::this_thread::get_id());
          done->send(here);
        });
      });
    });
  }
  bool timed_out = false;
  EXPECT_EQ(rx.wait_for(kPatience, &timed_out), true);
  ASSERT_FALSE(timed_out);
  ASSERT_EQ(seen->size(), kTasks + 2u);
  for (const auto& id : *seen) EXPECT_EQ(id, seen->front());
  EXPECT_NE(seen->front(), std::this_thread::get_id());
}

class RuntimeExit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Leaves every kind of work behind and exits.
[[noreturn]] void exit_with_work_left() {
  auto [tx, rx] = oneshot<int>();
  auto keep = std::make_shared<OneshotSender<int>>(std::move(tx));
  // A closure stuck waiting for a user who never answers.
  spawn_blocking([rx = std::make_shared<OneshotReceiver<int>>(std::move(rx))] { rx->wait(); });
  for (int i = 0; i < 100; ++i) spawn_async_task([] { std::this_thread::sleep_for(1ms); });
  for (int i = 0; i < 100; ++i) spawn_blocking([] { std::this_thread::sleep_for(1ms); });
  clock().call_after(1h, [] {});
  std::exit(0);
}

TEST_F(RuntimeExit, ExitWithPendingAndStuckWorkIsClean) {
  EXPECT_EXIT(exit_with_work_left(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeExit, ExitFromAWorkerEndsTheProcess) {
  EXPECT_EXIT(
      {
        spawn_async_task([] { std::exit(3); });
        for (;;) std::this_thread::sleep_for(1s);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(RuntimeExit, RunBlockingDuringExitDoesNotHang) {
  EXPECT_EXIT(
      {
        io();  // start the runtime first so its exit step runs after ours
        std::atexit([] {
          try {
            run_blocking([] { return 0; });
          } catch (const std::future_error&) {
          }
        });
        std::exit(4);
      },
      ::testing::ExitedWithCode(4), "");
}

}  // namespace
}  // namespace selka::runtime
