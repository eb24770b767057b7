// Keeping the system from idling while a call runs: logind's "idle"
// inhibitor lock on the system bus, held as long as its descriptor is open.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace selka::platform::idle {

// Releases what it holds when it goes.
class Inhibition {
 public:
  virtual ~Inhibition() = default;
};

// Takes an inhibition for the reason; nothing when none could be taken.
using Inhibitor = std::function<std::unique_ptr<Inhibition>(const std::string& reason)>;

// logind over the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured); no bus
// or a refusal gives nothing, silently.
std::unique_ptr<Inhibition> logind_inhibit(const std::string& reason);

// The inhibitor in use: logind unless another was installed.
Inhibitor inhibitor();
void set_inhibitor(Inhibitor i);

}  // namespace selka::platform::idle
