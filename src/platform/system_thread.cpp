#include "platform/system_thread.hpp"

#include <future>

namespace selka::platform {

// The thread starts with the first closure: a simulator nobody calls holds
// no thread, so a test process that forks before using one forks without
// threads of its own, and its child starts its own thread when it needs one.
SystemThread::SystemThread() = default;

SystemThread::~SystemThread() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SystemThread::post(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(fn));
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { loop(); });
  }
  cv_.notify_all();
}

void SystemThread::post_and_wait(std::move_only_function<void()> fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  post([&fn, &done] {
    fn();
    done.set_value();
  });
  finished.wait();
}

void SystemThread::loop() {
  for (;;) {
    std::move_only_function<void()> fn;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // What was posted still runs before the thread ends: a completion the
      // service promised is never silently lost.
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (...) {
    }
  }
}

}  // namespace selka::platform
