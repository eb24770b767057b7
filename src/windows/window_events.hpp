// The one handler the shell calls for every event of every window: no close
// it handles destroys a window or quits the application.
#pragma once

#include "shell/shell.hpp"

namespace selka::windows {

// Main thread. Closing "main" hides it (during a call: stealth capture and
// the application deactivated), takes the application out of the Dock,
// tells the pages to show the "minimized" menu and brings up the call popup,
// after its remembered geometry is written; closing a popup hides it. Moves
// and resizes of "main" are remembered, its focus changes move the call
// windows out of view and back, a moved status popup is kept on screen, and
// the search popup and the popover hide when they lose the focus.
void handle_window_event(shell::ShellHandle app, shell::ShellWindow window, const shell::WindowEvent& event);

// A call window: any label that begins with "call-".
bool is_call_window(std::string_view label);

}  // namespace selka::windows
