// What closing a window does while the windows module has no event handler of
// its own: no close destroys a window or quits the application.
#pragma once

#include "shell/shell.hpp"

namespace selka::app {

// Close requests are refused and the window hidden; closing "main" also
// takes the application out of the Dock and tells the pages to show the
// "minimized" menu, after its remembered geometry is written. Moves and
// resizes of "main" are remembered; every other event is ignored. Main thread.
void handle_window_event(shell::ShellHandle app, shell::ShellWindow window, const shell::WindowEvent& event);

}  // namespace selka::app
