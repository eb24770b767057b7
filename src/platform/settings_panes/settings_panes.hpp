// The desktop's settings panes that the page sends the user to when a
// permission is missing. The settings program is started by its absolute
// path with the pane's name, detached: nothing waits for the window.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace selka::platform::settings_panes {

enum class Pane { Notifications, Microphone, Accessibility, Calendars, Contacts };

// The argument naming the pane for the settings program. Calendars and
// contacts have no privacy pane of their own on the desktop: the accounts
// that provide them are the place where they are given.
std::string_view pane_argument(Pane pane);

// Starts the settings program of the facilities in force on the pane. Fails only when it cannot be
// started, with the system's text ("No such file or directory (os error 2)").
Status open(Pane pane);

}  // namespace selka::platform::settings_panes
