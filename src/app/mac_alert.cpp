/*
 * Copies both views into strings for the shell's warning alert.
 */
#include "app/mac_alert.hpp"

namespace selka::app {

void warn(const shell::ShellHandle& app, std::string_view title, std::string_view text) {
  app->alert_warning(std::string(title), std::string(text));
}

}  // namespace selka::app
