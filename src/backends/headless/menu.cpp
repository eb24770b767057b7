#include <algorithm>

#include "backends/headless/core.hpp"
#include "backends/headless/window.hpp"

namespace selka::backends::headless {

// Main thread. Predefined items act inside the shell (the edit items act on
// a page's selection, which a headless page does not have); every other id,
// from the application menu or from a menu a page made, goes to the program.
void HeadlessCore::activate_menu(const std::string& id) {
  auto predefined = shell::predefined_name(id);
  if (!predefined) {
    if (def_.on_menu_event) def_.on_menu_event(shell::ShellHandle(shared_from_this()), id);
    return;
  }
  std::string_view name = *predefined;
  std::vector<std::shared_ptr<HeadlessWindow>> all;
  {
    std::lock_guard lock(windows_m_);
    all = windows_;
  }
  auto focused = std::find_if(all.begin(), all.end(), [](const auto& w) { return w->state().focused; });
  if (name == "quit") {
    exit(0);
  } else if (name == "hide") {
    for (auto& w : all) {
      w->state().visible = false;
      unfocus_window(*w);
    }
  } else if (name == "minimize" && focused != all.end()) {
    (*focused)->state().minimized = true;
    unfocus_window(**focused);
  } else if (name == "close-window" && focused != all.end()) {
    request_close(*focused);
  }
}

}  // namespace selka::backends::headless
