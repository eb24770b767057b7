// The window shell the application runs on: GTK 3 windows with WebKitGTK 4.1
// web views. No GTK header is included here, so start-up code can pick this
// backend without pulling GTK into its translation unit.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace selka::backends::gtk {

class GtkBackend final : public shell::Backend {
 public:
  // Builds the application and runs the GTK main loop on the calling thread
  // until the application exits. A second start of a program that declares
  // on_second_instance hands its arguments to the running instance and
  // returns 0 without opening the display.
  Result<int> run(shell::AppDefinition def) override;
};

}  // namespace selka::backends::gtk
