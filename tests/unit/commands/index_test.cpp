// The name index: every row it accepts can be found, whatever its length,
// and a set with a row no call could reach is refused when it is built.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "commands/index.hpp"

namespace selka::commands {
namespace {

std::vector<CommandDescriptor> rows_named(const std::vector<std::string_view>& names) {
  std::vector<CommandDescriptor> rows;
  for (std::string_view name : names) rows.push_back(make_command(name, Mode::Sync, [] { return 1; }));
  return rows;
}

TEST(CommandIndex, FindsEveryRowWhateverTheLengthOfItsName) {
  // Far shorter and far longer than the program's own names.
  const std::string long_name(200, 'x');
  const std::vector<std::string_view> names{"a", "ab", "get", "set_status", long_name};
  CommandIndex index(rows_named(names));
  for (std::string_view name : names) {
    ASSERT_NE(index.find(name), nullptr) << name;
    EXPECT_EQ(index.find(name)->name, name);
  }
  for (std::string_view near : {"", "b", "abc", "gets", "set_statu", "set_status_"})
    EXPECT_EQ(index.find(near), nullptr) << near;
  EXPECT_EQ(index.find(long_name + "x"), nullptr);
  EXPECT_EQ(index.find(std::string(199, 'x')), nullptr);
}

TEST(CommandIndex, AnEmptySetFindsNothing) {
  CommandIndex index({});
  EXPECT_EQ(index.find(""), nullptr);
  EXPECT_EQ(index.find("anything"), nullptr);
}

TEST(CommandIndex, RefusesARowNoCallCouldReach) {
  struct Case {
    std::vector<std::string_view> names;
    std::string text;
  };
  const std::vector<Case> cases{
      {{"show_status", "hide_status", "show_status"}, "two commands named show_status"},
      {{"show_status", ""}, "a command without a name"},
      {{"show_status", "window.show"}, "command window.show has a dot: its calls would go to the platform services"},
  };
  for (const Case& c : cases) {
    try {
      CommandIndex index(rows_named(c.names));
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

}  // namespace
}  // namespace selka::commands
