// The headless event loop: one FIFO of closures that the main thread works
// off. Everything other threads hand to the main thread goes through it, so
// its order is the order in which they posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/main_thread.hpp"

namespace selka::backends::headless {

class MainQueue final : public shell::MainThread {
 public:
  // Makes the calling thread the main thread.
  void bind_current_thread();
  bool on_main_thread() const;
  bool is_main_thread() const override { return on_main_thread(); }
  bool loop_ended() const override { return ended(); }

  // Queues the task; false once the loop has ended.
  bool post(Task task) override;
  // Runs queued tasks on the calling (main) thread until done() holds or the
  // loop has ended. done() is read under the queue's lock: whoever makes it
  // true calls wake() afterwards.
  void pump_until(const std::function<bool()>& done);
  void wake();

  // Ends the loop: later posts fail, and the tasks still queued are dropped
  // (their destructors run here, so that waiters on them wake up).
  void end();
  bool ended() const;
  std::size_t pending() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool ended_ = false;
  bool sleeping_ = false;  // the main thread waits on cv_
  std::thread::id main_;
};

}  // namespace selka::backends::headless
