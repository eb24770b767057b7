// The live descriptor table against the command tables as published
// (tests/fixtures/commands.json, written by hand): a wrong mode, key, type or
// order fails here at once.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/command_table.hpp"
#include "json/record.hpp"

namespace selka::app {
namespace {

using commands::CommandDescriptor;
using commands::CommandIndex;
using commands::Mode;
using commands::ParamInfo;

// Reads the whole file and parses it; a missing or unreadable file gives empty text, which fails
// to parse, so the test records a failure and the caller gets an empty array and fails on its
// count check instead of reading a bad value.
json::Value load_fixture() {
  std::ifstream in(std::string(SELKA_FIXTURES_DIR) + "/commands.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : json::Value::array();
}

// Builds a comparable signature such as "enabled:bool " or "port:u16? " for each parameter in
// order, so a reordered, renamed, retyped or wrongly optional argument changes the string.
std::string describe_params(const std::vector<ParamInfo>& params) {
  std::string out;
  for (const auto& p : params) {
    if (p.key.empty()) continue;  // the handle and registry objects are not page arguments
    out += p.key + ":" + p.type + (p.optional ? "?" : "") + " ";
  }
  return out;
}

// Same format as describe_params; a row without "optional" counts as required.
std::string describe_fixture_args(const json::Value& args) {
  std::string out;
  for (const auto& a : args)
    out += a["key"].get<std::string>() + ":" + a["type"].get<std::string>() + (a.value("optional", false) ? "?" : "") +
           " ";
  return out;
}

TEST(CommandTable, EveryLiveRowMatchesThePublishedTables) {
  const json::Value fixture = load_fixture();
  ASSERT_EQ(fixture.size(), 81u);
  std::map<std::string, const json::Value*> by_name;
  for (const auto& row : fixture) by_name[row["name"].get<std::string>()] = &row;
  // The map keeps one entry per name, so 81 here means no fixture name repeats.
  ASSERT_EQ(by_name.size(), 81u) << "names repeat in the fixture";

  std::set<std::string_view> seen;
  for (const CommandDescriptor& d : command_table()) {
    SCOPED_TRACE(std::string(d.name));
    EXPECT_TRUE(seen.insert(d.name).second) << "described twice";
    auto it = by_name.find(std::string(d.name));
    ASSERT_NE(it, by_name.end()) << "not one of the 81 commands";
    const json::Value& row = *it->second;
    // Blocking is how an asynchronous command waits: the page sees async.
    EXPECT_EQ(d.mode == Mode::Sync ? "sync" : "async", row["mode"].get<std::string>());
    EXPECT_EQ(describe_params(d.params), describe_fixture_args(row["args"]));
    if (row.contains("state")) {
      bool has_state = false;
      // The live row must take a parameter whose type is literally "state<X>", X being the
      // fixture's state name.
      for (const auto& p : d.params) has_state = has_state || p.type == "state<" + row["state"].get<std::string>() + ">";
      EXPECT_TRUE(has_state);
    }
  }
}

TEST(CommandTable, FixtureCountsMatchTheModes) {
  const json::Value fixture = load_fixture();
  int sync = 0, async = 0;
  // Any mode other than "sync" counts as async; the two counts add up to the 81 rows.
  for (const auto& row : fixture) (row["mode"] == "sync" ? sync : async)++;
  EXPECT_EQ(sync, 26);
  EXPECT_EQ(async, 55);
}

TEST(CommandTable, NamesAreFoundExactlyAndOnlyExactly) {
  CommandIndex index(command_table());
  for (const CommandDescriptor& d : command_table()) {
    std::string name(d.name);
    ASSERT_NE(index.find(name), nullptr) << name;
    EXPECT_EQ(index.find(name)->name, d.name);
    std::string upper = name;
    // Turns a lowercase first letter into its capital, e.g. "exit_app" becomes "Exit_app", which
    // must not match.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    for (const std::string& near : {upper, name + " ", " " + name, name.substr(0, name.size() - 1), name + "_"})
      EXPECT_EQ(index.find(near), nullptr) << near;
  }
  // A name absent from the table and the empty name both miss.
  EXPECT_EQ(index.find("hide_menubar_popover"), nullptr);
  EXPECT_EQ(index.find(""), nullptr);
}

}  // namespace
}  // namespace selka::app
