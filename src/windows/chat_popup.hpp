// A new chat message in the call popup for five seconds, without the focus,
// while "main" is out of sight and no other popup session is open.
#pragma once

#include "shell/shell.hpp"
#include "windows/call_session.hpp"

namespace selka::windows {

// main_out_of_sight: whether "main" was out of sight when the command
// began. Succeeds without doing anything when it was not, or when a session
// is open; the error is the popup's creation error (the message is then
// withdrawn again).
Status show_chat_message_popup(shell::ShellHandle app, ShowCallPayload payload, bool main_out_of_sight);

}  // namespace selka::windows
