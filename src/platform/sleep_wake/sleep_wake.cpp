/*
 * Keeps the simulated source's observers in a mutex-guarded list; each token is the list's size
 * after that registration, so the first is 1.
 */
#include "platform/sleep_wake/sleep_wake.hpp"

#include <thread>

namespace selka::platform::sleep_wake {

int SimulatedSleepWake::add_observer(Announcement which, std::function<void()> observer) {
  std::lock_guard lock(m_);
  observers_.emplace_back(which, std::move(observer));
  return static_cast<int>(observers_.size());
}

void SimulatedSleepWake::announce(Announcement which) {
  std::vector<std::function<void()>> chosen;
  {
    std::lock_guard lock(m_);
    for (const auto& [w, fn] : observers_)
      if (w == which) chosen.push_back(fn);
  }
  // The observers run with the lock released, so one may register another; join makes announce
  // return only after all have run.
  std::thread([&] {
    for (auto& fn : chosen) fn();
  }).join();
}

int SimulatedSleepWake::observers() {
  std::lock_guard lock(m_);
  return static_cast<int>(observers_.size());
}

}  // namespace selka::platform::sleep_wake
