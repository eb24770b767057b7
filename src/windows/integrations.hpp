// What the call popups ask of the system's call and notification
// integrations. Those live above this module, so the composition root lends
// them through one record in the application's state; without one,
// reporting does nothing and returns at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"
#include "windows/call_session.hpp"

namespace selka::windows {

struct IntegrationHooks {
  // Hands a copy of the session to the system's call UI (main thread work,
  // not awaited). Called for every kind but "chat-message".
  std::function<void(shell::ShellHandle, const ShowCallPayload&)> report_call;
  // Main thread: the session's system call, if it has one, has ended.
  std::function<void(shell::ShellHandle, const std::string& session_id)> report_call_ended;
  // Main thread: removes the delivered notification with that identifier.
  std::function<void(shell::ShellHandle, const std::string& identifier)> remove_delivered;
  // Whether the program runs as an installed bundle (asked afresh each time).
  std::function<bool()> is_bundled;
};

// Whether the path, or any folder above it, ends in ".app".
bool bundle_rule(const std::filesystem::path& executable);

// The name of the installed desktop entry.
inline constexpr std::string_view kDesktopEntryName = "com.drennet.selka.desktop";

// Either rule over the path: the bundle rule, or an installed program, that
// is <prefix>/bin/selka or <prefix>/lib/selka/program/selka (the folder the
// first links to) with its desktop entry in <prefix>/share/applications.
bool is_bundled_executable(const std::filesystem::path& executable);

// The rule over the running executable (/proc/self/exe, or the path set
// below); false when its path cannot be read.
bool running_executable_is_bundled();

// Lets tests and the harness choose the executable path the rule looks at;
// an empty path goes back to the running executable.
void set_executable_path(std::filesystem::path executable);

// The hooks the application registered, else the program's own (below),
// else the quiet ones above.
std::shared_ptr<const IntegrationHooks> integration_hooks(const shell::ShellHandle& app);

// Registers the hooks (once; false when some were there already).
bool register_integration_hooks(const shell::ShellHandle& app, IntegrationHooks hooks);

// The program's own hooks, lent by the composition root at start-up (set
// again, they replace the earlier ones). Hooks registered above take their
// place, so a test can stand in for them.
void register_program_integration_hooks(const shell::ShellHandle& app, IntegrationHooks hooks);

}  // namespace selka::windows
