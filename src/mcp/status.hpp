// McpStatus: everything the page sees of the bridge, built anew for every
// answer of the bridge's page commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "mcp/config.hpp"
#include "shell/shell.hpp"

namespace selka::mcp {

struct ToolSummary {
  std::string name;
  std::string group;
  bool operator==(const ToolSummary&) const = default;
};

struct McpStatus {
  bool is_running = false;
  bool is_enabled = false;
  std::uint16_t port = DEFAULT_PORT;
  // The seven ready-made texts: all present exactly when a token is stored.
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<std::string> config;
  std::optional<std::string> cli;
  std::optional<std::string> stdio;
  std::optional<std::string> status_url;
  std::optional<std::string> status_command;
  ConsentConfig consent;
  DestinationPolicy destination_policy;
  std::vector<ToolSummary> tools;
  std::optional<std::string> last_error;
  bool operator==(const McpStatus&) const = default;
};

// From a configuration, a running flag and a last error; reads nothing else.
McpStatus build_status(const McpConfig& config, bool running, std::optional<std::string> last_error);

// The status now: running flag, then last error, then mcp.json, one after
// the other. Poisoned locks count as not running and no last error.
McpStatus status_of(const shell::ShellHandle& app);

// The compact JSON the page receives.
std::string write_status(const McpStatus& status);

}  // namespace selka::mcp

namespace selka::json {

template <>
struct RecordSpec<mcp::ToolSummary> {
  static constexpr std::string_view name = "ToolSummary";
  static const std::vector<Field<mcp::ToolSummary>>& fields();
};
template <>
struct RecordSpec<mcp::McpStatus> {
  static constexpr std::string_view name = "McpStatus";
  static const std::vector<Field<mcp::McpStatus>>& fields();
};

}  // namespace selka::json
