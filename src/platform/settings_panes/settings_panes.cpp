/*
 * Maps each pane to the settings program's argument and starts that program, detached, by the path
 * the facilities in force name; a spawn error becomes a failed Status carrying the system's text.
 */
#include "platform/settings_panes/settings_panes.hpp"

#include "platform/facilities.hpp"
#include "util/detached.hpp"
#include "util/os_error.hpp"

namespace selka::platform::settings_panes {

std::string_view pane_argument(Pane pane) {
  switch (pane) {
    case Pane::Notifications: return "notifications";
    case Pane::Microphone: return "microphone";
    case Pane::Accessibility: return "universal-access";
    case Pane::Calendars:
    case Pane::Contacts: return "online-accounts";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

Status open(Pane pane) {
  const std::string program = facilities()->settings_opener.value_or("");
  if (auto err = util::spawn_detached(program, {program, std::string(pane_argument(pane))}))
    return fail(util::os_error_text(err));
  return {};
}

}  // namespace selka::platform::settings_panes
