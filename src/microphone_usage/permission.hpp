// The microphone permission as the page asks for it: the gate's state in
// the page's words, and a request that waits for the user's answer.
#pragma once

#include <string_view>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace selka::microphone_usage {

// "prompt", "denied" or "granted" for an authorization state number.
std::string_view permission_status_text(int authorization_status);

// The state of the installed gate, in those words.
std::string_view microphone_permission_status();

// Asks on the main thread and waits, without a time limit, for the answer.
// Fails with "Microphone access request failed" when the request cannot be
// made or its answer will never come. Runs on the blocking pool.
Result<bool> request_microphone_access(shell::ShellHandle app);

}  // namespace selka::microphone_usage
