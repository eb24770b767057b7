// The program's entry points that the window shell calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace selka::app {

// The argument a start at login carries (the login item registers it).
inline constexpr std::string_view kLaunchedByAutostart = "--launched-by-autostart";

// The start-up hook: brings up every integration once the event loop is
// ready and window "main" exists (hidden). Main thread, once.
void setup_application(shell::ShellHandle app);

// Reopen and exit; every other run event is ignored. Main thread.
void handle_run_event(shell::ShellHandle app, const shell::RunEvent& event);

// A second start of the program. With one of the launcher's action
// arguments (dock_menu.hpp) among its options (before any "--") it performs
// that action on the main thread and answers false; otherwise the start is
// a reopen, handled as the reopen run event is ("main" shown and focused
// with the regular activation policy, "tray-set-menu" "visible"), and it
// answers true. Bringing main forward either way carries the start's proof
// of its user's action. The working directory is not read. Any thread.
bool handle_second_instance(shell::ShellHandle app, std::vector<std::string> args, std::string cwd,
                            shell::ActionProof proof);

// The application menu: the shell's default menu with the program's three
// items and a separator in its first submenu.
Result<shell::Menu> build_application_menu(shell::ShellHandle app, shell::Menu default_menu);

// Menu item activation; only "settings", "subdomain" and "clear-cache" act.
void handle_menu_event(shell::ShellHandle app, std::string_view id);

// The window-state service remembers only the status popup.
bool window_state_filter(std::string_view label);

}  // namespace selka::app
