// The system's sleep and wake announcements. The real source is logind's
// PrepareForSleep signal on the system bus; the simulator announces what
// tests and the harness tell it to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/simulator.hpp"

namespace selka::platform::sleep_wake {

enum class Announcement { WillSleep, DidWake };

class SleepWakeSource {
 public:
  virtual ~SleepWakeSource() = default;
  // Registers an observer of one announcement; it runs on the thread that
  // delivers the announcement. Observers stay for the life of the source.
  // Answers the observer's token.
  virtual int add_observer(Announcement which, std::function<void()> observer) = 0;
};

// logind on the system bus, heard through GIO on a thread of its own. No
// system bus (or no logind) means no announcements, and no error.
std::shared_ptr<SleepWakeSource> make_logind_source();

class SimulatedSleepWake final : public SleepWakeSource, public Simulator {
 public:
  int add_observer(Announcement which, std::function<void()> observer) override;
  // ---- the system side ----
  // Announces on a thread of its own and waits for the observers.
  void announce(Announcement which);
  int observers();

 private:
  std::mutex m_;
  std::vector<std::pair<Announcement, std::function<void()>>> observers_;
};

}  // namespace selka::platform::sleep_wake

namespace selka::platform::sleep_wake {

// The logind source as such, for tests that must know when it listens.
class LogindSleepWake : public SleepWakeSource {
 public:
  // True once the bus has confirmed the subscription; false when there is no
  // bus or the time ran out.
  virtual bool wait_listening(std::chrono::milliseconds limit) = 0;
};

std::shared_ptr<LogindSleepWake> make_logind_sleep_wake();

}  // namespace selka::platform::sleep_wake
