// The process-wide async runtime: a fixed pool of workers for tasks, a pool
// that grows on demand for blocking waits, and timers on a clock that tests
// replace with a virtual one. Asio stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace boost::asio {
class io_context;
}

namespace selka::runtime {

// Starts the runtime on first use with this many workers (default: 2, or the
// number of cores when larger, capped at 8). No effect once it has started.
// At process exit both pools stop taking work, drop what has not started and
// wait briefly for what is running; nothing crashes on work left behind.
void configure_workers(unsigned count);

// The io_context the workers run: timers and tasks.
boost::asio::io_context& io();

// One of as many io_contexts as there are workers, each run by a thread of
// its own, handed out in turn. What a connection does happens one step after
// another; on one thread, each step goes on where the last one left off
// instead of waking another worker to take it.
boost::asio::io_context& lane();

// The lane the calling thread runs, else io(): work that the thread starts
// and ends itself (a deadline it arms and cancels) stays off other threads.
boost::asio::io_context& io_here();

// A fire-and-forget task on the worker pool, or on the caller's lane when it
// runs one. An exception escaping the task is swallowed: nobody is there to
// receive it.
void spawn_async_task(std::move_only_function<void()> task);

// A fire-and-forget closure on the blocking pool, which grows so that a
// closure waiting for the user or the system never starves the workers.
// Idle threads end after a while. After exit began the closure is dropped
// unrun (run_blocking then throws std::future_error instead of hanging).
void spawn_blocking(std::move_only_function<void()> task);

// Runs the closure on the blocking pool and waits for its result. An
// exception thrown by the closure is rethrown here.
template <class F>
auto run_blocking(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  spawn_blocking([task] { (*task)(); });
  return fut.get();
}

// ---- clock and timers -------------------------------------------------------

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using TimerId = std::uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Calls fn once the clock has passed now()+after, on a runtime worker (the
  // real clock) or on the thread that advances the virtual clock. An
  // exception escaping fn is swallowed.
  virtual TimerId call_after(Duration after, std::move_only_function<void()> fn) = 0;
  // True when the timer was still pending and will not fire.
  virtual bool cancel(TimerId id) = 0;
  // Blocks the calling thread for the given time on this clock.
  virtual void sleep_for(Duration d) = 0;
};

// The clock every waiting feature uses.
Clock& clock();
// Replaces the clock (tests); nullptr restores the real one. A replaced clock
// is kept alive, so a reference taken from clock() never dangles.
void set_clock(std::shared_ptr<Clock> clock);

// A clock that moves only when told to. advance() runs every timer that falls
// due, in due order (equal times in the order they were set), on the calling
// thread, and wakes sleep_for() callers whose deadline has passed. A timer
// set for zero or less runs at the next advance(), advance(0) included.
class VirtualClock : public Clock {
 public:
  VirtualClock();
  ~VirtualClock() override;
  TimePoint now() const override;
  TimerId call_after(Duration after, std::move_only_function<void()> fn) override;
  bool cancel(TimerId id) override;
  void sleep_for(Duration d) override;
  void advance(Duration d);
  // Number of timers and sleepers waiting (lets a test wait until a worker
  // has reached its wait before advancing).
  std::size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace selka::runtime
