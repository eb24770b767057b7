/*
 * Page commands that change the MCP server's settings and answer with its status. Each setter
 * first checks what it can, then applies its change through edit_config() with a function
 * returning Save, Keep or an error. Only after a successful save does it touch the server,
 * starting, stopping or restarting it where the enabled flag, port or token changed. commands()
 * lists these as async rows that bind argument names to parameters, and line_commands() names
 * mcp_response on its own.
 */
#include "mcp/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "json/record.hpp"
#include "mcp/config.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/state.hpp"
#include "mcp/tools.hpp"

namespace selka::mcp {

namespace {

// Exact, case-sensitive texts; any other spelling is refused.
constexpr std::array<std::string_view, 2> CONSENT_MODES = {"ask", "auto"};
constexpr std::array<std::string_view, 3> POLICY_MODES = {"any", "list", "internal-only"};

// A linear search, enough for these two- and three-entry tables.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& accepted, std::string_view text) {
  return std::find(accepted.begin(), accepted.end(), text) != accepted.end();
}

std::string unknown_consent_mode(std::string_view mode) { return fmt::format("unknown consent mode: {}", mode); }

// Gives the config string for a named consent group, or null for an unknown name, which the caller
// turns into an error.
std::string* group_field(ConsentConfig& consent, std::string_view group) {
  if (group == "presence") return &consent.presence;
  if (group == "calling") return &consent.calling;
  if (group == "records") return &consent.records;
  return nullptr;
}

// A save, then the status; the first failure is the answer.
Result<McpStatus> saved_then_status(const shell::ShellHandle& app, const ConfigEdit& edit) {
  // A failed edit returns its error, and the status is not read.
  if (auto edited = edit_config(app, edit); !edited) return std::unexpected(std::move(edited.error()));
  return status_of(app);
}

// After a saved port or token change: a server that was running picks the
// new setting up through a fresh start; a stopped one stays stopped. Waiting
// tool calls are abandoned either way.
Result<McpStatus> restart_if_running(const shell::ShellHandle& app) {
  const bool was_running = is_running(*state_of(app));
  // stop() runs even on a stopped server, so was_running must be read before it; afterwards only a
  // server that was running is started again.
  stop(app);
  if (was_running) {
    if (auto started = ensure_started(app); !started) return std::unexpected(std::move(started.error()));
  }
  return status_of(app);
}

}  // namespace

// The server is only touched once the file is saved: a failed save leaves a
// running server running with the settings it has.

Result<McpStatus> mcp_set_enabled(const shell::ShellHandle& app, bool is_enabled) {
  // Kept until the function returns, so the config edit and the start or stop below both happen
  // under it.
  const auto serial = serialize_lifecycle();
  auto saved = edit_config(app, [&](McpConfig& config) -> Result<Edit> {
    config.is_enabled = is_enabled;
    // Enabling with no token makes one, so the enabled config is saved with a token.
    if (is_enabled && config.token.empty()) config.token = make_token();
    return Edit::Save;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (is_enabled) {
    if (auto started = ensure_started(app); !started) return std::unexpected(std::move(started.error()));
  } else {
    stop(app);
  }
  return status_of(app);
}

Result<McpStatus> mcp_set_port(const shell::ShellHandle& app, std::uint16_t port) {
  const auto serial = serialize_lifecycle();
  // Checked before the config is read: 80 and 1023 are refused, and 1024 is accepted.
  if (port < 1024) return fail("pick a port above 1023");
  bool changed = false;
  auto saved = edit_config(app, [&](McpConfig& config) -> Result<Edit> {
    // Keep leaves the file alone, and changed stays false, so the same port does not restart the
    // server.
    if (config.port == port) return Edit::Keep;
    config.port = port;
    changed = true;
    return Edit::Save;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!changed) return status_of(app);
  return restart_if_running(app);
}

Result<McpStatus> mcp_regenerate_token(const shell::ShellHandle& app) {
  const auto serial = serialize_lifecycle();
  auto saved = edit_config(app, [](McpConfig& config) -> Result<Edit> {
    // Every call makes a new token and restarts a running server, so the server serves with the
    // new one.
    config.token = make_token();
    return Edit::Save;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return restart_if_running(app);
}

Result<McpStatus> mcp_set_consent(const shell::ShellHandle& app, const std::string& group,
                                  const std::string& mode) {
  // The mode is checked before any edit, and the group inside the edit, whose error becomes the
  // answer.
  if (!one_of(CONSENT_MODES, mode)) return std::unexpected(unknown_consent_mode(mode));
  return saved_then_status(app, [&](McpConfig& config) -> Result<Edit> {
    std::string* field = group_field(config.consent, group);
    if (!field) return fail(fmt::format("unknown consent group: {}", group));
    *field = mode;
    // The group's new mode replaces the overrides of its own tools; names
    // of other groups, and names the catalogue does not know, stay.
    std::erase_if(config.consent.overrides, [&](const auto& entry) {
      const ToolSpec* tool = find_tool(entry.first);
      return tool && group_text(tool->group) == group;
    });
    return Edit::Save;
  });
}

Result<McpStatus> mcp_set_tool_consent(const shell::ShellHandle& app, const std::string& tool,
                                       const std::optional<std::string>& mode) {
  const ToolSpec* row = find_tool(tool);
  if (!row) return fail(fmt::format("unknown tool: {}", tool));
  // Read tools are refused before any edit, so this command never stores an override for one.
  if (row->group == ToolGroup::Read)
    return fail("reads are always automatic and cannot be configured");
  return saved_then_status(app, [&](McpConfig& config) -> Result<Edit> {
    // An absent mode erases the tool's override; erasing one that is not there still returns Save.
    if (!mode) {
      config.consent.overrides.erase(tool);
      return Edit::Save;
    }
    // Checked inside the edit, after the tool was found, so an unknown tool is reported before a
    // bad mode.
    if (!one_of(CONSENT_MODES, *mode)) return std::unexpected(unknown_consent_mode(*mode));
    config.consent.overrides[tool] = *mode;
    return Edit::Save;
  });
}

Result<McpStatus> mcp_set_destination_policy(const shell::ShellHandle& app,
                                             const std::string& mode,
                                             const std::vector<std::string>& numbers) {
  // Only the mode is checked; the numbers are stored as given, whatever the mode.
  if (!one_of(POLICY_MODES, mode)) return fail(fmt::format("unknown destination policy: {}", mode));
  return saved_then_status(app, [&](McpConfig& config) -> Result<Edit> {
    config.destination_policy = DestinationPolicy{mode, numbers};
    return Edit::Save;
  });
}

// mcp_response is named here as well as among the command rows.
std::vector<std::string> line_commands() { return {"mcp_response"}; }

std::vector<commands::CommandDescriptor> commands() {
  using commands::Arg;
  using commands::Handle;
  using commands::make_command;
  using commands::Mode;
  std::vector<commands::CommandDescriptor> rows;
  // Handle{} and each Arg line up with the function's parameters in order, and the Arg text is the
  // argument's name. For example, mcp_set_enabled(app, is_enabled) takes Handle{} and then
  // isEnabled.
  rows.push_back(make_command("mcp_status", Mode::Async, status_of, Handle{}));
  rows.push_back(make_command("mcp_set_enabled", Mode::Async, mcp_set_enabled, Handle{}, Arg<bool>{"isEnabled"}));
  rows.push_back(make_command("mcp_set_port", Mode::Async, mcp_set_port, Handle{}, Arg<std::uint16_t>{"port"}));
  rows.push_back(make_command("mcp_regenerate_token", Mode::Async, mcp_regenerate_token, Handle{}));
  rows.push_back(make_command("mcp_set_consent", Mode::Async, mcp_set_consent, Handle{}, Arg<std::string>{"group"},
                              Arg<std::string>{"mode"}));
  rows.push_back(make_command("mcp_set_tool_consent", Mode::Async, mcp_set_tool_consent, Handle{},
                              Arg<std::string>{"tool"}, Arg<std::optional<std::string>>{"mode"}));
  rows.push_back(make_command("mcp_set_destination_policy", Mode::Async, mcp_set_destination_policy, Handle{},
                              Arg<std::string>{"mode"}, Arg<std::vector<std::string>>{"numbers"}));
  // Unlike the other rows, its result argument is a whole json::Value, passed beside the id and
  // the isError flag.
  rows.push_back(make_command("mcp_response", Mode::Async, mcp_response, Handle{}, Arg<std::uint64_t>{"id"},
                              Arg<json::Value>{"result"}, Arg<bool>{"isError"}));
  return rows;
}

}  // namespace selka::mcp
