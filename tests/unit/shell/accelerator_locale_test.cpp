// Key names stay ASCII whatever the C library's locale: in a Turkish one with
// a single-byte character set, toupper('i') is the dotted capital I.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "shell/accelerator.hpp"
#include "support/temp_home.hpp"

namespace selka::shell {
namespace {

// LC_CTYPE set for the test's lifetime and put back at the end.
class TurkishCtype {
 public:
  TurkishCtype() : dir_("locale") {
    if (const char* now = std::setlocale(LC_CTYPE, nullptr)) old_ = now;
    if (std::setlocale(LC_CTYPE, kName)) {
      active_ = true;
      return;
    }
    // Not installed: made from the system's locale sources into a folder of
    // the test's own.
    const std::string make = "localedef -c -i tr_TR -f ISO-8859-9 '" + (dir_.path() / kName).string() + "' >/dev/null 2>&1";
    (void)std::system(make.c_str());
    env_.set("LOCPATH", dir_.path().string());
    active_ = std::setlocale(LC_CTYPE, kName) != nullptr;
  }
  ~TurkishCtype() {
    if (active_) std::setlocale(LC_CTYPE, old_.c_str());
  }
  bool active() const { return active_; }

 private:
  static constexpr const char* kName = "tr_TR.ISO-8859-9";
  selka::testing::TempDir dir_;
  selka::testing::ScopedEnv env_;
  std::string old_ = "C";
  bool active_ = false;
};

TEST(AcceleratorsUnderALocale, SingleLetterKeysAreUpperCasedAsAscii) {
  TurkishCtype turkish;
  if (!turkish.active()) GTEST_SKIP() << "no Turkish single-byte locale: it is neither installed nor can localedef make it";
  ASSERT_NE(std::toupper('i'), 'I') << "the locale does not show the difference";
  auto a = parse_accelerator("Ctrl+i");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->key, "I");
  EXPECT_EQ(a->normalized(), parse_accelerator("Ctrl+I")->normalized());
}

}  // namespace
}  // namespace selka::shell
