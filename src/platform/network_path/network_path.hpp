// The machine's network path as a monitor delivers it: whether traffic can
// leave, and through which interfaces. The real monitor reads rtnetlink on a
// thread of its own; the simulator delivers what tests and the harness give.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/simulator.hpp"

namespace selka::platform::network_path {

// Numbered as the path framework numbers them.
enum class PathStatus { Invalid = 0, Satisfied = 1, Unsatisfied = 2, Satisfiable = 3 };

// Interface kinds, numbered the same way.
enum class InterfaceType { Other = 0, Wifi = 1, Cellular = 2, WiredEthernet = 3, Loopback = 4 };

struct Interface {
  std::string name;
  InterfaceType type = InterfaceType::Other;
  bool operator==(const Interface&) const = default;
};

struct Path {
  PathStatus status = PathStatus::Invalid;
  std::vector<Interface> interfaces;  // in the monitor's order
  bool operator==(const Path&) const = default;
};

using PathHandler = std::function<void(const Path&)>;

class PathMonitor {
 public:
  virtual ~PathMonitor() = default;
  // Starts delivering: the current path first, then every path that follows
  // a change, one at a time on the monitor's own thread. False when the
  // monitor cannot start (nothing will be delivered). Started once.
  virtual bool start(PathHandler handler) = 0;
};

// rtnetlink: satisfied while a default route leaves through an interface
// that is up and running; the interfaces are those routes' interfaces by
// metric. Runs until the process ends.
std::shared_ptr<PathMonitor> make_rtnetlink_monitor();

class SimulatedPathMonitor final : public PathMonitor, public Simulator {
 public:
  bool start(PathHandler handler) override;
  // ---- the system side ----
  // Delivers a path on a thread of the monitor's own and waits until the
  // handler has run. False when the monitor was not started.
  bool deliver(Path path);
  bool started();

 private:
  std::mutex m_;
  std::mutex delivery_;  // one delivery at a time, like a serial queue
  PathHandler handler_;
};

}  // namespace selka::platform::network_path
