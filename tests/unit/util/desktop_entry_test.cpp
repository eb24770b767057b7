#include "util/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace selka::util {
namespace {

// Each argument as a Desktop Entry Exec key and a D-Bus service file hold
// it: the entry quotes only what its format reserves and doubles "%"; the
// service file quotes every argument, leaves "%" alone, and doubles the
// backslashes of its quoting, since dbus-daemon undoes the string escapes
// first and drops a file with any escape but \s \n \t \r and \\.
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
      {"/opt/a\"b", "\"/opt/a\\\"b\"", "\"/opt/a\\\\\"b\""},
      {"/opt/$HOME`x`\\", "\"/opt/\\$HOME\\`x\\`\\\\\"", "\"/opt/\\\\$HOME\\\\`x\\\\`\\\\\\\\\""},
      {"/opt/a\\sb", "\"/opt/a\\\\sb\"", "\"/opt/a\\\\\\\\sb\""},
      {"/opt/it's", "\"/opt/it's\"", "\"/opt/it's\""},
      {"/opt/a;b|c&d<e>f~g*h?i#j(k)", "\"/opt/a;b|c&d<e>f~g*h?i#j(k)\"", "\"/opt/a;b|c&d<e>f~g*h?i#j(k)\""},
      {"/opt/a\tb\nc", "\"/opt/a\tb\nc\"", "\"/opt/a\\tb\\nc\""},
      {"", "\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_exec_argument(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(dbus_exec_argument(c.arg), c.dbus) << c.arg;
  }
}

}  // namespace
}  // namespace selka::util
