// The agent bridge's shared state: one McpState for the life of the process,
// registered empty at start-up and fetched by type from the StateRegistry.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/shell.hpp"

namespace selka::mcp {

// The answer where a bridge operation depends on a poisoned lock of McpState.
inline constexpr std::string_view STATE_POISONED = "MCP server state is poisoned";

// The outcome of one forwarded tool call: the page's result as given, or the
// bridge's own error text as a JSON string.
struct BridgeAnswer {
  json::Value result;
  bool is_error = false;
};

// The shutdown signal carries no value; sending it or dropping the sender
// unsent both tell the server to shut down.
using ShutdownSignal = std::monostate;

// One started server.
struct Running {
  runtime::OneshotSender<ShutdownSignal> shutdown;
  // Which start stored the record, so that a server whose serving ended by
  // itself clears its own record and never another start's.
  std::uint64_t instance = 0;
};

// Shared, read-only, by every request handler of one server instance. The
// token and port stay those of the start for the instance's whole life.
struct Context {
  shell::ShellHandle app;
  std::string token;
  std::uint16_t port = 0;
};

// The guards' memory; kept across stops and restarts.
struct RateLimiter {
  // Instants at which place_call and transfer_call passed the guards, oldest first.
  std::deque<runtime::TimePoint> calls;
  // Per call session id ("" when the call gave none): DTMF tones passed so far.
  std::map<std::string, std::uint32_t> dtmf_tones;
};

using PendingCalls = std::map<std::uint64_t, runtime::OneshotSender<BridgeAnswer>>;

struct McpState {
  runtime::Poisonable<std::optional<Running>> running;
  runtime::Poisonable<PendingCalls> pending;
  std::atomic<std::uint64_t> next_request_id{0};
  runtime::Poisonable<RateLimiter> limiter;
  runtime::Poisonable<std::optional<std::string>> last_error;

  // Made in place in the StateRegistry (put): the locks and the counter
  // never move.
  McpState() = default;
  McpState(const McpState&) = delete;
  McpState& operator=(const McpState&) = delete;
};

// The registered state. Fetching it before setup_application registered it
// is a programming error: throws std::logic_error.
std::shared_ptr<McpState> state_of(const shell::ShellHandle& app);

// Whether a server is recorded as running; a poisoned lock counts as not.
bool is_running(McpState& state);

// Sets (a text) or clears (none) the last start error. A poisoned lock drops
// the value silently.
void record_error(const shell::ShellHandle& app, std::optional<std::string> text);

// A new bearer token: the 32 lower-case hex digits of a random version 4
// UUID, drawn from the system's random source.
std::string make_token();

}  // namespace selka::mcp
