/*
 * Builds what the page sees of the bridge. The two RecordSpec tables give the JSON key of each
 * McpStatus and ToolSummary member. build_status fills a McpStatus from a configuration, a running
 * flag and a last error. status_of gathers those three inputs from the shared state and mcp.json.
 * write_status turns the result into compact JSON, so each page answer reflects the state at the
 * moment it is built.
 */
#include "mcp/status.hpp"

#include <fmt/format.h>

#include "json/record.hpp"
#include "mcp/state.hpp"
#include "mcp/tools.hpp"

namespace selka::json {

// Built once, on the first call, and shared by every later call; "name" and "group" are the keys
// the page reads.
const std::vector<Field<mcp::ToolSummary>>& RecordSpec<mcp::ToolSummary>::fields() {
  using R = mcp::ToolSummary;
  static const std::vector<Field<R>> f = {field("name", &R::name), field("group", &R::group)};
  return f;
}

const std::vector<Field<mcp::McpStatus>>& RecordSpec<mcp::McpStatus>::fields() {
  using R = mcp::McpStatus;
  // Each member maps to its camelCase key, so is_running is written as "isRunning" and
  // status_command as "statusCommand".
  static const std::vector<Field<R>> f = {
      field("isRunning", &R::is_running),
      field("isEnabled", &R::is_enabled),
      field("port", &R::port),
      field("url", &R::url),
      field("token", &R::token),
      field("config", &R::config),
      field("cli", &R::cli),
      field("stdio", &R::stdio),
      field("statusUrl", &R::status_url),
      field("statusCommand", &R::status_command),
      field("consent", &R::consent),
      field("destinationPolicy", &R::destination_policy),
      field("tools", &R::tools),
      field("lastError", &R::last_error),
  };
  return f;
}

}  // namespace selka::json

namespace selka::mcp {

namespace {

// {"mcpServers": {"selka": {"headers": {...}, "type": "http", "url": ...}}},
// keys in byte order, in the same pretty form as mcp.json.
std::string client_config(const std::string& url, const std::string& token) {
  // json::Sorted keeps object keys in byte order, so "headers", "type", "url" come out in that
  // order whatever order they are assigned in.
  json::Sorted server = json::Sorted::object();
  server["headers"]["Authorization"] = "Bearer " + token;
  server["type"] = "http";
  server["url"] = url;
  json::Sorted root = json::Sorted::object();
  root["mcpServers"]["selka"] = std::move(server);
  return json::write_pretty(root);
}

}  // namespace

McpStatus build_status(const McpConfig& config, bool running, std::optional<std::string> last_error) {
  McpStatus s;
  if (!config.token.empty()) {
    const std::string url = fmt::format("http://127.0.0.1:{}/mcp", config.port);
    const std::string status_url = fmt::format("http://127.0.0.1:{}/status", config.port);
    // Inserted as they are: these texts are for the user to copy, and the
    // token is hex digits from make_token unless written into the file by hand.
    s.config = client_config(url, config.token);
    s.cli = fmt::format("claude mcp add --transport http selka {} --header \"Authorization: Bearer {}\"", url,
                        config.token);
    // In fmt, "{{" and "}}" print single braces, so the env line comes out as an inline table
    // holding the URL and the token.
    s.stdio = fmt::format(
        "[mcp_servers.selka]\n"
        "command = \"npx\"\n"
        "args = [\"-y\", \"@selka/mcp-stdio\"]\n"
        "env = {{ SELKA_MCP_URL = \"{}\", SELKA_MCP_TOKEN = \"{}\" }}",
        url, config.token);
    s.url = url;
    s.token = config.token;
    s.status_command = fmt::format("curl -s -H \"Authorization: Bearer {}\" {}", config.token, status_url);
    s.status_url = status_url;
  }
  s.consent = config.consent;
  s.destination_policy = config.destination_policy;
  // One summary per catalogue row, in table order, with the group as its text: a Calling row gets
  // "calling".
  s.tools.reserve(TOOLS.size());
  for (const ToolSpec& tool : TOOLS) s.tools.push_back({std::string(tool.name), std::string(group_text(tool.group))});
  s.is_running = running;
  s.is_enabled = config.is_enabled;
  s.port = config.port;
  s.last_error = std::move(last_error);
  return s;
}

McpStatus status_of(const shell::ShellHandle& app) {
  auto state = state_of(app);
  const bool running = is_running(*state);
  std::optional<std::string> last_error;
  {
    // A poisoned lock leaves last_error empty rather than failing. The lock is released at the end
    // of this block, before load_config reads the file.
    auto last = state->last_error.lock();
    if (!last.poisoned()) last_error = *last;
  }
  return build_status(load_config(app), running, std::move(last_error));
}

std::string write_status(const McpStatus& status) { return json::write_compact(json::write_record(status)); }

}  // namespace selka::mcp
