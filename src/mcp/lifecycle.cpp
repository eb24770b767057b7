#include "mcp/lifecycle.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "mcp/config.hpp"
#include "mcp/server.hpp"
#include "mcp/state.hpp"
#include "runtime/runtime.hpp"
#include "util/unicode.hpp"

namespace selka::mcp {

namespace {

std::atomic<std::uint64_t> g_next_instance{0};

// The serving task of `instance` ended without being told to: its record
// goes, so the status never calls a dead server running, and its failure
// becomes the last error. A record of a later start is left alone.
void serving_ended(const std::weak_ptr<shell::ShellCore>& weak_app, std::uint64_t instance, const std::string& error) {
  auto core = weak_app.lock();
  if (!core) return;
  shell::ShellHandle app(std::move(core));
  auto state = app.state().try_get<McpState>();
  if (!state) return;
  auto is_this_instance = [&](auto& running) {
    return !running.poisoned() && running->has_value() && (*running)->instance == instance;
  };
  {
    auto running = state->running.lock();
    if (!is_this_instance(running)) return;
  }
  // The error is in place before the record goes, so whoever sees the server
  // not running also sees why. A start in between replaces the record and
  // clears the error; its record is then left alone below.
  record_error(app, fmt::format("the MCP server stopped unexpectedly: {}", error));
  std::optional<Running> ended;
  {
    auto running = state->running.lock();
    if (!is_this_instance(running)) return;
    ended = std::exchange(*running, std::nullopt);
  }
}

}  // namespace

std::unique_lock<std::recursive_mutex> serialize_lifecycle() {
  static std::recursive_mutex lifecycle;
  return std::unique_lock(lifecycle);
}

void autostart(const shell::ShellHandle& app) {
  if (!load_config(app).is_enabled) return;
  runtime::spawn_async_task([app] {
    // Nobody awaits this start: a failure is said here, and the status keeps
    // it as the last error (a failed save of the token names its file there).
    auto started = ensure_started(app);
    if (started) return;
    std::string why = started.error();
    if (auto state = app.state().try_get<McpState>()) {
      auto last = state->last_error.lock();
      if (!last.poisoned() && *last) why = **last;
    }
    // The reason may name the data folder, whose path may hold control characters.
    std::fputs(fmt::format("selka: the agent bridge did not start: {}\n", util::escape_control_characters(why)).c_str(),
               stderr);
  });
}

Result<McpStatus> ensure_started(const shell::ShellHandle& app) {
  auto serial = serialize_lifecycle();
  std::shared_ptr<McpState> state = state_of(app);
  if (is_running(*state)) return status_of(app);

  // The token is saved before anything binds, so that the file always
  // holds the token the server checks.
  auto config = edit_config(app, [](McpConfig& c) -> Result<Edit> {
    if (!c.token.empty()) return Edit::Keep;
    c.token = make_token();
    return Edit::Save;
  });
  if (!config) {
    // The bridge stays off: its status says why, naming the file.
    const auto path = config_path(app);
    record_error(app, fmt::format("the new token cannot be saved in {}: {}",
                                  path ? path->string() : std::string("mcp.json"), config.error()));
    return std::unexpected(std::move(config.error()));
  }

  auto listener = bind_loopback(config->port);
  if (!listener) {
    record_error(app, listener.error());
    return std::unexpected(std::move(listener.error()));
  }

  auto context = std::make_shared<const Context>(Context{app, config->token, config->port});
  auto [shutdown, shutdown_signal] = runtime::oneshot<ShutdownSignal>();
  const std::uint64_t instance = ++g_next_instance;
  serve(std::move(*listener), std::move(context), std::move(shutdown_signal),
        [weak_app = std::weak_ptr<shell::ShellCore>(app.core()), instance](std::string error) {
          serving_ended(weak_app, instance, error);
        });

  std::optional<Running> replaced;  // an older server shuts down once this is dropped
  {
    auto running = state->running.lock();
    // Dropping the sender unsent shuts the new server down again.
    if (running.poisoned()) return fail(STATE_POISONED);
    replaced = std::exchange(*running, Running{std::move(shutdown), instance});
  }
  record_error(app, std::nullopt);
  return build_status(*config, true, std::nullopt);
}

void stop(const shell::ShellHandle& app) {
  auto state = app.state().try_get<McpState>();
  if (!state) return;
  {
    auto running = state->running.lock();
    if (!running.poisoned()) {
      if (auto record = std::exchange(*running, std::nullopt)) (void)record->shutdown.send(ShutdownSignal{});
    }
  }
  // Every waiting tool call wakes as its sender is dropped, outside the lock.
  PendingCalls abandoned;
  {
    auto pending = state->pending.lock();
    if (!pending.poisoned()) abandoned.swap(*pending);
  }
}

}  // namespace selka::mcp
