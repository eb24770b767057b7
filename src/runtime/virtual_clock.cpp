// A clock that moves only when a test advances it.

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "runtime/runtime.hpp"

namespace selka::runtime {

struct VirtualClock::Impl {
  mutable std::mutex m;
  std::condition_variable cv;  // sleepers: a deadline passed
  TimePoint now = std::chrono::steady_clock::now();
  TimerId next_id = 0;
  // Timers in due order; equal due times keep the order they were set in.
  std::map<std::pair<TimePoint, TimerId>, std::move_only_function<void()>> timers;
  std::unordered_map<TimerId, TimePoint> due_of;
  std::set<std::pair<TimePoint, std::uint64_t>> sleepers;
  std::uint64_t next_sleeper = 0;
  // One advance at a time; a timer that advances the clock itself re-enters.
  std::recursive_mutex advancing;

  // Ends the sleeps whose deadline has passed. Called with m held.
  void wake_due() {
    bool any = false;
    while (!sleepers.empty() && sleepers.begin()->first <= now) {
      sleepers.erase(sleepers.begin());
      any = true;
    }
    if (any) cv.notify_all();
  }
};

VirtualClock::VirtualClock() : impl_(std::make_unique<Impl>()) {}
VirtualClock::~VirtualClock() = default;

TimePoint VirtualClock::now() const {
  std::lock_guard lock(impl_->m);
  return impl_->now;
}

TimerId VirtualClock::call_after(Duration after, std::move_only_function<void()> fn) {
  std::lock_guard lock(impl_->m);
  TimerId id = ++impl_->next_id;
  TimePoint due = impl_->now + after;
  impl_->timers.emplace(std::pair{due, id}, std::move(fn));
  impl_->due_of.emplace(id, due);
  return id;
}

bool VirtualClock::cancel(TimerId id) {
  std::move_only_function<void()> fn;  // destroyed outside the lock
  std::lock_guard lock(impl_->m);
  auto it = impl_->due_of.find(id);
  if (it == impl_->due_of.end()) return false;
  auto node = impl_->timers.extract(std::pair{it->second, id});
  impl_->due_of.erase(it);
  fn = std::move(node.mapped());
  return true;
}

void VirtualClock::sleep_for(Duration d) {
  std::unique_lock lock(impl_->m);
  if (d <= Duration::zero()) return;
  auto key = std::pair{impl_->now + d, ++impl_->next_sleeper};
  impl_->sleepers.insert(key);
  impl_->cv.wait(lock, [&] { return !impl_->sleepers.contains(key); });
}

void VirtualClock::advance(Duration d) {
  std::lock_guard advancing(impl_->advancing);
  std::unique_lock lock(impl_->m);
  const TimePoint target = impl_->now + d;
  for (;;) {
    auto next = impl_->timers.begin();
    if (next == impl_->timers.end() || next->first.first > target) break;
    impl_->now = std::max(impl_->now, next->first.first);
    impl_->due_of.erase(next->first.second);
    auto fn = std::move(next->second);
    impl_->timers.erase(next);
    impl_->wake_due();
    // Timers run without the lock: they may set or cancel timers themselves.
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // Like the real clock: a timer's failure is its own.
    }
    fn = nullptr;
    lock.lock();
  }
  impl_->now = std::max(impl_->now, target);
  impl_->wake_due();
}

std::size_t VirtualClock::pending() const {
  std::lock_guard lock(impl_->m);
  return impl_->timers.size() + impl_->sleepers.size();
}

}  // namespace selka::runtime
