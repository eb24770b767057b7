// The four popup windows: made hidden on first use, the same window handed
// back afterwards; the call popup made ahead of time a little after start.
#pragma once

#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "shell/shell.hpp"

namespace selka::windows {

// The window with that label; one of the four popups is made (hidden) when
// it does not exist yet. Lookup and creation are one step on the main
// thread, so two first calls at once both get the one window. Any thread;
// from a worker it waits for the main thread, so never call it holding a
// lock the main thread may want.
Result<shell::ShellWindow> ensure_popup_window(shell::ShellHandle app, std::string_view label);

// Makes the call popup 4 s from now (runtime clock), unless the application
// has gone by then. Main thread, once, from start-up.
void prewarm_popup_windows(shell::ShellHandle app);

// Open the search popup or the menu-bar popover under the tray icon (or,
// without one, centred), shown and focused, with the regular activation
// policy. Any thread.
Status open_search_popup_impl(shell::ShellHandle app);
Status show_menubar_popover_impl(shell::ShellHandle app);
// The same at the request of the launcher's "Search" and "Make call",
// focused with the proof of its user's action that the start came with.
Status open_search_popup_for_launcher(shell::ShellHandle app, shell::ActionProof proof);
Status show_menubar_popover_for_launcher(shell::ShellHandle app, shell::ActionProof proof);

std::vector<commands::CommandDescriptor> popup_commands();

}  // namespace selka::windows
