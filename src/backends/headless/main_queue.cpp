#include "backends/headless/main_queue.hpp"

namespace selka::backends::headless {

void MainQueue::bind_current_thread() {
  std::lock_guard lock(m_);
  main_ = std::this_thread::get_id();
}

bool MainQueue::on_main_thread() const {
  std::lock_guard lock(m_);
  return main_ == std::this_thread::get_id();
}

// Only the main thread ever sleeps on the queue, and a poster wakes it only
// when it does: while it works, a burst of posts from many threads costs no
// wake-ups at all.
bool MainQueue::post(Task task) {
  bool asleep;
  {
    std::lock_guard lock(m_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
    asleep = sleeping_;
  }
  if (asleep) cv_.notify_one();
  return true;
}

void MainQueue::pump_until(const std::function<bool()>& done) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(m_);
      while (!ended_ && !done() && tasks_.empty()) {
        sleeping_ = true;
        cv_.wait(lock);
        sleeping_ = false;
      }
      if (ended_ || done()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void MainQueue::wake() {
  bool asleep;
  {
    std::lock_guard lock(m_);
    asleep = sleeping_;
  }
  if (asleep) cv_.notify_one();
}

void MainQueue::end() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(m_);
    ended_ = true;
    dropped.swap(tasks_);
  }
  cv_.notify_all();
  dropped.clear();
}

std::size_t MainQueue::pending() const {
  std::lock_guard lock(m_);
  return tasks_.size();
}

bool MainQueue::ended() const {
  std::lock_guard lock(m_);
  return ended_;
}

}  // namespace selka::backends::headless
