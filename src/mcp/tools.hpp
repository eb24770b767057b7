// The fixed catalogue of the 34 tools the bridge offers to agents, in the
// order of every tool list the bridge produces.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "json/value.hpp"

namespace selka::mcp {

// The consent group of a tool. Read tools never ask the user.
enum class ToolGroup { Read, Presence, Calling, Records };

// "read", "presence", "calling", "records".
std::string_view group_text(ToolGroup group);

// A new input schema each call; objects keep their keys in byte order.
using SchemaBuilder = json::Sorted (*)();

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  SchemaBuilder input_schema;
  ToolGroup group;
};

inline constexpr std::size_t TOOL_COUNT = 34;
extern const std::array<ToolSpec, TOOL_COUNT> TOOLS;

// The row with exactly this name (bytes, case-sensitive), or nullptr.
const ToolSpec* find_tool(std::string_view name);

// {"description", "inputSchema", "name"} of one row, its schema built anew.
json::Sorted tool_list_entry(const ToolSpec& tool);
// The entries of every row, in table order.
json::Sorted tool_list();

}  // namespace selka::mcp
