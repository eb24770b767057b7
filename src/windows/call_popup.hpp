// The call popup and the open popup sessions it shows: storing, updating,
// dismissing and retiring sessions, and keeping "call-popup" in step with
// the list (the last session is the one it shows).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "shell/shell.hpp"
#include "windows/call_session.hpp"

namespace selka::windows {

// Replaces the known session in place; nothing for an unknown id. The last
// session's new data goes to the pages while the popup exists. Never fails.
Status update_call_popup_state(shell::ShellHandle app, ShowCallPayload payload);

// Removes the session; the popup then shows the new last one (placed again,
// visibility unchanged) or hides when none is left.
void dismiss_call_popup_session(shell::ShellHandle app, std::string_view session_id);

// When the call activity ends: keeps only chat messages, conference invites
// and microphone prompts, and brings the popup in step if that changed.
void retire_call_popup_sessions_when_idle(shell::ShellHandle app);

// Brings up the existing call popup for the last session (unless that
// session asks not to open on its own).
void show_all_call_windows_impl(shell::ShellHandle app);
// Hides every window whose label begins with "call-".
void hide_all_call_windows_impl(shell::ShellHandle app);

// A copy of the last session.
std::optional<ShowCallPayload> get_current_call_popup_state();

// Stores the session, reports it, and brings up the call popup for it when
// "main" was out of sight. Chat messages take their own road.
Status show_call_window(shell::ShellHandle app, ShowCallPayload payload);

// Sends "call-popup-data" with the session; a failure is ignored.
void broadcast_call_popup_data(const shell::ShellHandle& app, const ShowCallPayload& payload);

std::vector<commands::CommandDescriptor> call_popup_commands();

}  // namespace selka::windows
