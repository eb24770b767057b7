#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"

namespace selka::util {
namespace {

class Paths : public selka::testing::TempHome {};

TEST_F(Paths, ApplicationDataDirFollowsXdgThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"absolute XDG wins", "/x/data", "/h", "/x/data/com.drennet.selka"},
      {"relative XDG is ignored", "rel/data", "/h", "/h/.local/share/com.drennet.selka"},
      {"empty XDG is ignored", "", "/h", "/h/.local/share/com.drennet.selka"},
      {"no XDG", std::nullopt, "/h", "/h/.local/share/com.drennet.selka"},
      {"XDG without HOME", "/x/data", std::nullopt, "/x/data/com.drennet.selka"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"relative XDG, no HOME", "rel", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore("XDG_DATA_HOME", c.xdg);
    restore("HOME", c.home);
    auto got = application_data_dir();
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->string(), *c.expected);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(OsErrorText, MatchesTheDisplayForm) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::not_a_directory)), "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(std::error_code(EEXIST, std::system_category())), "File exists (os error 17)");
}

}  // namespace
}  // namespace selka::util
