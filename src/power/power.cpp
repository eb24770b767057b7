#include "platform/facilities.hpp"
#include "power/power.hpp"

#include <string>

#include "config/window_labels.hpp"

namespace selka::power {

std::vector<int> OBSERVERS;

void add_observer(shell::ShellHandle app, platform::sleep_wake::Announcement which, std::string_view event) {
  // The source outlives any one application: it must not keep one alive.
  std::weak_ptr<shell::ShellCore> weak = app.core();
  int token = platform::facilities()->sleep_wake->add_observer(which, [weak, event = std::string(event)] {
    if (auto core = weak.lock()) (void)shell::ShellHandle(std::move(core)).send_window_event(config::kMainWindowLabel, event);
  });
  OBSERVERS.push_back(token);
}

}  // namespace selka::power
