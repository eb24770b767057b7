/*
 * Checks the MCP tool catalogue: TOOLS, tool_list and tool_list_entry against a fixture with one
 * line per tool, the group each row sits in, exact name lookup through find_tool, and that input
 * schemas are built afresh on each call. fixture_lines reads the fixture, and each tool's compact
 * JSON must match its line byte for byte, in catalogue order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "mcp/tools.hpp"

namespace selka::mcp {
namespace {

// Opens the file in binary mode so line endings are not translated. A missing file yields an empty
// vector, which the count assertion then catches.
std::vector<std::string> fixture_lines() {
  std::ifstream in(std::string(SELKA_FIXTURES_DIR) + "/mcp/tools_list.jsonl", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fixture was written by hand from the tool tables: one tools/list
// entry per line, compact, keys in byte order.
TEST(ToolCatalogue, EveryEntryMatchesTheHandWrittenFixtureByteForByte) {
  const auto lines = fixture_lines();
  ASSERT_EQ(lines.size(), TOOL_COUNT);
  const json::Sorted list = tool_list();
  ASSERT_EQ(list.size(), TOOL_COUNT);
  for (std::size_t i = 0; i < TOOL_COUNT; ++i) {
    SCOPED_TRACE(std::string(TOOLS[i].name));
    EXPECT_EQ(json::write_compact(list[i]), lines[i]);
    EXPECT_EQ(json::write_compact(tool_list_entry(TOOLS[i])), lines[i]);
  }
}

TEST(ToolCatalogue, GroupsCountAndSitInTheirRows) {
  std::map<std::string, std::vector<std::size_t>> rows;
  // Groups row indices by group text. Rows are pushed in order, so each vector stays sorted and
  // can be compared with a literal list.
  for (std::size_t i = 0; i < TOOLS.size(); ++i) rows[std::string(group_text(TOOLS[i].group))].push_back(i);
  EXPECT_EQ(rows["read"], (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 22, 23, 24, 25, 26}));
  EXPECT_EQ(rows["presence"], (std::vector<std::size_t>{7, 8, 9, 10, 29, 30, 31, 32, 33}));
  EXPECT_EQ(rows["calling"].size(), 11u);
  EXPECT_EQ(rows["calling"].front(), 11u);
  EXPECT_EQ(rows["calling"].back(), 21u);
  EXPECT_EQ(rows["records"], (std::vector<std::size_t>{27, 28}));
  EXPECT_EQ(rows.size(), 4u);
}

TEST(ToolCatalogue, NamesAreUniqueAndFoundExactly) {
  std::set<std::string_view> names;
  for (const ToolSpec& t : TOOLS) {
    EXPECT_TRUE(names.insert(t.name).second) << t.name;
    EXPECT_EQ(find_tool(t.name), &t);
  }
  // Lookup is exact: a different case, surrounding spaces, a prefix, a longer name and the empty
  // name all miss.
  for (const char* miss : {"Place_call", "PLACE_CALL", " place_call", "place_call ", "", "place", "place_call_"}) {
    EXPECT_EQ(find_tool(miss), nullptr) << '"' << miss << '"';
  }
  // An 11-byte view ending in NUL must miss too, so a match depends on the whole view length, not
  // on where a C string would stop.
  EXPECT_EQ(find_tool(std::string_view("place_call\0", 11)), nullptr);
}

TEST(ToolCatalogue, SchemasAreBuiltAnewForEachListing) {
  // Changing one returned schema must leave the next call's default at 5 and still an integer, so
  // calls share no schema object.
  json::Sorted first = TOOLS[2].input_schema();
  first["properties"]["limit"]["default"] = 99;
  EXPECT_EQ(TOOLS[2].input_schema()["properties"]["limit"]["default"], 5);
  EXPECT_TRUE(TOOLS[2].input_schema()["properties"]["limit"]["default"].is_number_integer());
}

}  // namespace
}  // namespace selka::mcp
