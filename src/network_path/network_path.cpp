/*
 * Turns each network path from the platform monitor into a signature and keeps the newest one in
 * LAST_PATH. It sends "network-did-change" to the main window when a usable path's signature
 * differs from the one before it.
 */
#include "platform/facilities.hpp"
#include "network_path/network_path.hpp"

#include "config/window_labels.hpp"

namespace selka::network_path {

runtime::Poisonable<std::optional<std::string>> LAST_PATH;

std::string path_signature(const platform::network_path::Path& path) {
  if (path.status != platform::network_path::PathStatus::Satisfied) return std::string(kUnsatisfied);
  std::string out;
  for (const auto& iface : path.interfaces) {
    if (!out.empty()) out += ',';
    out += iface.name + ':' + std::to_string(static_cast<int>(iface.type));
  }
  return out;
}

bool is_change_reported(const std::optional<std::string>& previous, const std::string& next) {
  // The first path and any unusable path are never reported. "unsatisfied" followed by "eth0:1" is
  // reported; "eth0:1" followed by "eth0:1" is not.
  if (next == kUnsatisfied) return false;
  if (!previous) return false;
  return *previous != next;
}

bool is_reportable_change(const platform::network_path::Path& path) {
  std::string next = path_signature(path);
  std::optional<std::string> previous;
  {
    auto guard = LAST_PATH.lock();  // a poisoned value is used all the same
    // The swap under the lock stores every signature, reported or not, and hands each caller the
    // signature that came before it.
    previous = std::exchange(*guard, next);
  }
  return is_change_reported(previous, next);
}

void init(shell::ShellHandle app) {
  // The monitor outlives any one application: it must not keep one alive.
  std::weak_ptr<shell::ShellCore> weak = app.core();
  (void)platform::facilities()->path_monitor->start([weak](const platform::network_path::Path& path) {
    if (!is_reportable_change(path)) return;
    // Once the application is gone, the weak pointer fails to lock and the change goes unreported.
    if (auto core = weak.lock())
      (void)shell::ShellHandle(std::move(core)).send_window_event(config::kMainWindowLabel, "network-did-change");
  });
}

}  // namespace selka::network_path
