/*
 * Table tests of the Semantic Versioning parser and its precedence order. GrammarTable checks
 * which texts parse, and that each accepted version prints back unchanged through text().
 * PrecedenceTable runs compare_precedence on neighbours of an ascending list in both directions,
 * on pairs that differ only in build metadata, and on pre-release numbers wider than 64 bits.
 */
#include <gtest/gtest.h>

#include "updater/semver.hpp"

namespace selka::updater {
namespace {

TEST(SemanticVersion, GrammarTable) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Accepted texts include the largest 64-bit major number, hyphens inside identifiers and build
  // metadata with leading zeros. Refused texts have a leading zero in a number or a numeric
  // pre-release identifier, an empty identifier, a second '+', a trailing blank, or other than
  // three core numbers.
  const Case cases[] = {
      {"0.0.0", true},
      {"2.0.16", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0-alpha+001", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+21AF26D3----117B344092BD", true},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},  // beyond 64 bits
      {"v1.0.0", false},
      {"1.0", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.0-", false},
      {"1.0.0-01", false},  // numeric pre-release with a leading zero
      {"1.0.0-alpha..1", false},
      {"1.0.0-alpha_1", false},
      {"1.0.0+", false},
      {"1.0.0+a+b", false},
      {"1.0.0 ", false},
      {"", false},
      {"1.-1.0", false},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    EXPECT_EQ(v.has_value(), c.valid) << c.text;
    if (v) {
      // Comparing with the input shows that nothing is trimmed or rewritten.
      EXPECT_EQ(v->text(), c.text) << "canonical text";
    }
  }
}

TEST(SemanticVersion, PrecedenceTable) {
  // Each version takes precedence over the one before it.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0-0", "1.1.0", "1.10.0", "2.0.0",
      "2.0.16", "2.0.17-rc.9", "2.0.17-rc.10", "2.0.17", "10.0.0",
  };
  // Neighbours show each rule: beta.2 < beta.11 compares numbers as numbers, alpha.1 < alpha.beta
  // puts numbers before letters, alpha < alpha.1 puts fewer fields first, and rc.1 < 1.0.0 puts a
  // pre-release before its release.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lo = parse_semantic_version(ascending[i]);
    auto hi = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(lo && hi) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare_precedence(*lo, *hi), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_precedence(*hi, *lo), std::strong_ordering::greater) << ascending[i + 1] << " > " << ascending[i];
  }

  struct Same {
    const char* a;
    const char* b;
  };
  const Same same[] = {
      {"1.0.0+build.1", "1.0.0+build.2"},
      {"1.0.0-rc.1+a", "1.0.0-rc.1"},
      {"2.0.16", "2.0.16"},
  };
  // Build metadata takes no part: +build.1 and +build.2 are equal, and so are a pre-release with
  // and without it.
  for (const auto& s : same)
    EXPECT_EQ(compare_precedence(*parse_semantic_version(s.a), *parse_semantic_version(s.b)),
              std::strong_ordering::equal)
        << s.a << " == " << s.b;

  // Numeric identifiers compare as numbers even beyond 64 bits.
  EXPECT_EQ(compare_precedence(*parse_semantic_version("1.0.0-99999999999999999999"),
                               *parse_semantic_version("1.0.0-100000000000000000000")),
            std::strong_ordering::less);
}

}  // namespace
}  // namespace selka::updater
