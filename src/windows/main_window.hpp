// The main window: bringing it forward, whether the user can see it, and
// stealth capture (on screen for the system, invisible and untouchable for
// the user).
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

// show_main_window_impl, then unminimizes "main" when the shell reports it
// minimized. Any thread; the requests reach the main thread in that order.
void show_main_window_for_command(shell::ShellHandle app);

// Brings "main" forward as the desktop asks for it (a second start, the
// launcher's items, the desktop's search, a link): regular activation
// policy, stealth capture ended, then shown, restored and focused in one
// request that carries the desktop's proof of the user's action. On macOS
// the system restores a minimized window before the program hears of such a
// request; here the program does it, and a window manager that keeps
// windows from taking the focus unasked needs the proof for it. Any
// thread: off the main thread it hands itself to the main thread.
void present_main_window(shell::ShellHandle app, shell::ActionProof proof);

// Whether the user cannot see "main": stealth capture, no window, minimized
// or not visible. Any thread (off the main thread it waits for the answers).
bool is_main_minimized_or_hidden(shell::ShellHandle app);

// Main thread only. On: transparent, click-through, refusing the focus and
// ordered front without taking it. Off: hidden, opaque, clickable.
void set_main_window_stealth(shell::ShellHandle app, bool on);

// Main thread only: ends stealth capture (hiding "main") unless a popup
// session is open.
void end_stealth_capture_when_idle(shell::ShellHandle app);

// Main thread: the begin-capture task. Stealth starts only if "main" still
// counts as hidden: a show that ran since the command looked wins.
void capture_if_still_hidden(shell::ShellHandle app);

// The capture commands' bodies; the error is the hand-off's text.
Result<bool> begin_hidden_window_capture(shell::ShellHandle app);
Status end_hidden_window_capture(shell::ShellHandle app);

// The page commands of the main window.
std::vector<commands::CommandDescriptor> main_window_commands();

}  // namespace selka::windows
