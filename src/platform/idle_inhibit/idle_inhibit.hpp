// Keeping the system from idling while a call runs. The real inhibitor is
// logind's "idle" lock on the system bus (logind.cpp); the simulator holds
// nothing and counts what it was asked for.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/simulator.hpp"

namespace selka::platform::idle_inhibit {

// Releases what it holds when it goes.
class Inhibition {
 public:
  virtual ~Inhibition() = default;
};

class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  // Takes an inhibition for the reason; nothing when none could be taken.
  virtual std::unique_ptr<Inhibition> inhibit(const std::string& reason) = 0;
};

// logind over the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured); no bus
// or a refusal gives nothing, silently.
std::shared_ptr<Inhibitor> make_logind_inhibitor();

// Hands out inhibitions that hold nothing; the system side sees the reasons
// asked for and how many are held.
class SimulatedInhibitor final : public Inhibitor, public Simulator {
 public:
  std::unique_ptr<Inhibition> inhibit(const std::string& reason) override;

  // ---- the system side ----
  std::vector<std::string> reasons();
  int held();

 private:
  class Held;
  struct Counts {
    std::mutex m;
    std::vector<std::string> reasons;
    int held = 0;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace selka::platform::idle_inhibit
