// The window shell the application runs on: GTK 3 windows with WebKitGTK 4.1
// web views. No GTK header is included here, so start-up code can pick this
// backend without pulling GTK into its translation unit.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace selka::backends::gtk {

// Takes the exit signals (SIGTERM, SIGINT, SIGHUP) from the first lines of
// main on: one that comes before GtkBackend::run's loop can hear it is kept
// and heard by the loop once it runs, so that any signal ends the program
// through its exit. A handler that notes the signal, not a blocked mask:
// the web engine's libraries start a thread of their own before main, where
// a mask set in main would not reach, and the signal would end the program
// there. A signal the program was started with ignored stays ignored.
void take_exit_signals_early();

class GtkBackend final : public shell::Backend {
 public:
  // Builds the application and runs the GTK main loop on the calling thread
  // until the application exits. A second start of a program that declares
  // on_second_instance hands its arguments to the running instance and
  // returns 0 without opening the display.
  Result<int> run(shell::AppDefinition def) override;
};

}  // namespace selka::backends::gtk
