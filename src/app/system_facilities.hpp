// The program's real system facilities. Tests and the harness leave the
// simulators in place; the application installs these before it starts.
#pragma once

namespace selka::app {

// The sound server (libpulse), the microphone gate (none on Linux: open),
// the network path (rtnetlink), sleep and wake (logind), the default URL
// handlers (XDG default applications through GIO) and the search index (a
// store in the data folder, served to the desktop's search).
void install_system_facilities();

}  // namespace selka::app
