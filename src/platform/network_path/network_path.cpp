#include "platform/network_path/network_path.hpp"

#include <thread>

namespace selka::platform::network_path {

bool SimulatedPathMonitor::start(PathHandler handler) {
  std::lock_guard lock(m_);
  if (handler_) return false;
  handler_ = std::move(handler);
  return true;
}

bool SimulatedPathMonitor::deliver(Path path) {
  PathHandler handler;
  {
    std::lock_guard lock(m_);
    handler = handler_;
  }
  if (!handler) return false;
  std::lock_guard serial(delivery_);
  std::thread([&] { handler(path); }).join();
  return true;
}

bool SimulatedPathMonitor::started() {
  std::lock_guard lock(m_);
  return static_cast<bool>(handler_);
}

}  // namespace selka::platform::network_path
