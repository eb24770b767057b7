// The bridge's page commands (all asynchronous, granted by allow-mcp). Every
// one but mcp_response answers a fresh McpStatus; a refused argument or a
// failed save rejects the call with its text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "json/record.hpp"
#include "mcp/status.hpp"
#include "shell/shell.hpp"

namespace selka::mcp {

// Descriptors of mcp_status, mcp_set_enabled, mcp_set_port,
// mcp_regenerate_token, mcp_set_consent, mcp_set_tool_consent,
// mcp_set_destination_policy and mcp_response.
std::vector<commands::CommandDescriptor> commands();

// Enable, port and token.
Result<McpStatus> mcp_set_enabled(const shell::ShellHandle& app, bool is_enabled);
Result<McpStatus> mcp_set_port(const shell::ShellHandle& app, std::uint16_t port);
Result<McpStatus> mcp_regenerate_token(const shell::ShellHandle& app);

// Consent and destination policy.
Result<McpStatus> mcp_set_consent(const shell::ShellHandle& app, const std::string& group,
                                  const std::string& mode);
Result<McpStatus> mcp_set_tool_consent(const shell::ShellHandle& app, const std::string& tool,
                                       const std::optional<std::string>& mode);
Result<McpStatus> mcp_set_destination_policy(const shell::ShellHandle& app,
                                             const std::string& mode,
                                             const std::vector<std::string>& numbers);

// The commands the page may call over its window's line (the shell's line
// commands): the page's answer, which only hands it over to the waiting
// call and is safe on any thread.
std::vector<std::string> line_commands();

// Hands the page's answer to the tool call waiting under `id`; an id that is
// not waiting is ignored. Fails only with "MCP server state is poisoned".
// Implemented with the tool-call forwarding.
Status mcp_response(const shell::ShellHandle& app, std::uint64_t id,
                    json::Value result, bool is_error);

}  // namespace selka::mcp
