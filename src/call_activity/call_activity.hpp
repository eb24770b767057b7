// Keeps the system awake while a call runs, and tidies the call windows up
// when it ends.
#pragma once

#include <vector>

#include "commands/registry.hpp"
#include "platform/idle_inhibit/idle_inhibit.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace selka::call_activity {

inline constexpr std::string_view REASON = "Active call in progress";

// The held inhibition; empty at start. Main thread only.
extern std::unique_ptr<platform::idle_inhibit::Inhibition> ACTIVITY_TOKEN;

// The page's `set_call_activity`.
Status set_call_activity(shell::ShellHandle app, bool active);

// set_call_activity.
std::vector<commands::CommandDescriptor> commands();

}  // namespace selka::call_activity
