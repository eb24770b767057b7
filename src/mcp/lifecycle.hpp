// Starting and stopping the loopback server. At most one server is recorded
// as running in McpState::running.
#pragma once

#include <expected>
#include <mutex>
#include <string>

#include "mcp/status.hpp"
#include "shell/shell.hpp"

namespace selka::mcp {

// Main thread, once at start-up after McpState is registered: when mcp.json
// enables the bridge, starts a detached task that runs ensure_started; a
// failure is said in one line on standard error. Returns at once.
void autostart(const shell::ShellHandle& app);

// Starts the server unless one is recorded as running (then answers
// status_of). Makes and saves a token when none is stored (under
// config_lock()), binds 127.0.0.1 at the stored port (one retry after
// 400 ms on runtime::clock()), records the running server and clears the
// last error. Blocks the calling worker only for the binds and the pause.
// Errors: the save's text (the last error then names the file as well),
// "port {} is not available: {}" (also stored as the last error) or "MCP
// server state is poisoned".
Result<McpStatus> ensure_started(const shell::ShellHandle& app);

// Starts, stops and the settings commands that restart the server run one
// at a time: hold this across the whole change (re-entrant on one thread).
// A disable or a new token that arrives during a start then waits for the
// start and acts on the server it made. stop() on exit does not take it.
[[nodiscard]] std::unique_lock<std::recursive_mutex> serialize_lifecycle();

// Signals the running server to shut down and abandons every waiting tool
// call; never waits. Does nothing when McpState is not registered.
void stop(const shell::ShellHandle& app);

}  // namespace selka::mcp
