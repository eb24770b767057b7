#include "util/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace selka::util {
namespace {

// Each argument as a Desktop Entry Exec key and a D-Bus service file hold
// it: the entry quotes only what its format reserves and doubles "%"; the
// service file quotes every argument and leaves "%" alone.
TEST(ExecQuotingTest, QuotesReservedCharactersAndDoublesPercent) {
  struct Case {
    std::string_view arg;
    std::string_view quoted;
    std::string_view dbus;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/selka", "/usr/bin/selka", "\"/usr/bin/selka\""},
      {"--launched-by-autostart", "--launched-by-autostart", "\"--launched-by-autostart\""},
      {"/opt/my apps/selka", "\"/opt/my apps/selka\"", "\"/opt/my apps/selka\""},
      {"/opt/100%/selka", "/opt/100%%/selka", "\"/opt/100%/selka\""},
      {"/opt/a b%c", "\"/opt/a b%%c\"", "\"/opt/a b%c\""},
      {"/opt/a\"b", "\"/opt/a\\\"b\"", "\"/opt/a\\\"b\""},
      {"/opt/$HOME`x`\\", "\"/opt/\\$HOME\\`x\\`\\\\\"", "\"/opt/\\$HOME\\`x\\`\\\\\""},
      {"/opt/it's", "\"/opt/it's\"", "\"/opt/it's\""},
      {"/opt/a;b|c&d<e>f~g*h?i#j(k)", "\"/opt/a;b|c&d<e>f~g*h?i#j(k)\"", "\"/opt/a;b|c&d<e>f~g*h?i#j(k)\""},
      {"", "\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_exec_argument(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(exec_double_quoted(c.arg), c.dbus) << c.arg;
  }
}

}  // namespace
}  // namespace selka::util
