// The main window: bringing it forward and its stealth capture flag.
#pragma once

#include <atomic>
#include <vector>

#include "commands/registry.hpp"
#include "shell/shell.hpp"

namespace selka::windows {

// True while "main" is on screen but transparent and click-through. Changed
// only by atomic exchanges, so one of two racing changes touches the window.
extern std::atomic<bool> IS_STEALTH_CAPTURE_ACTIVE;

// Brings "main" forward: regular activation policy, stealth capture ended,
// shown and focused (never unminimized). Any thread: off the main thread it
// hands itself to the main thread and returns at once. Never fails.
void show_main_window_impl(shell::ShellHandle app);

// As show_main_window_impl, then unminimizes "main" when the shell reports
// it minimized (a failed query leaves it). Any thread; off the main thread
// the shell serves the query and the request after the show.
void show_main_window_for_command(shell::ShellHandle app);

// The page commands of the main window.
std::vector<commands::CommandDescriptor> main_window_commands();

}  // namespace selka::windows
