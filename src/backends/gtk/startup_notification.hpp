// A launcher's start as GDK keeps it for the display: the proof of the
// user's action that a request to bring a window forward comes with, handed
// to that window, and the launcher told that the start it made is over.
// X11 takes the launcher's startup id (with the time of the click in it),
// Wayland its activation token. Main thread.
#pragma once

#include <gtk/gtk.h>

#include "shell/shell.hpp"

namespace selka::backends::gtk {

// Before the window is presented: the proof goes with it.
void hand_proof_to(GtkWindow* window, const shell::ActionProof& proof);

// The launcher that started a second start with this proof stops waiting
// for a window of that start's own (there is none: the running instance
// carried it out).
void complete_launch(const shell::ActionProof& proof);

}  // namespace selka::backends::gtk
