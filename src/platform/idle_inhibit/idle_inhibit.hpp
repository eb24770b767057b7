// Keeping the system from idling while a call runs: logind's "idle"
// inhibitor lock on the system bus, held as long as its descriptor is open.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/simulator.hpp"

namespace selka::platform::idle {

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

}  // namespace selka::platform::idle
