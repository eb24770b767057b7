// The matching facilities on their own: globs, origins, origin patterns.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/access_patterns.hpp"

namespace selka::config {
namespace {

// Each case must parse as a shell glob before it is matched. Matching is case-sensitive and must
// cover the whole text. `*` takes any run of bytes, including none, so "*" matches "". `?` takes
// exactly one byte, so "?ain" fails on "ain". `[!m]` negates a class, `[a-c]` is a range, a `]`
// right after the opening bracket is a literal member, and a backslash makes the next byte
// literal. The many-a text has no `b`, so it must come out false.
TEST(AclGlob, ShellStyleMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},          {"main", "Main", false},           {"main", "main2", false},
      {"*", "", true},                 {"*", "anything", true},           {"call-*", "call-popup", true},
      {"call-*", "call", false},       {"*-popup", "search-popup", true}, {"*-popup", "popup", false},
      {"?ain", "main", true},          {"?ain", "ain", false},            {"[ms]ain", "sain", true},
      {"[!m]ain", "main", false},      {"[!m]ain", "rain", true},         {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},         {"[]]", "]", true},                {"\\*", "*", true},
      {"\\*", "a", false},             {"a*b*c", "aXXbYYc", true},        {"a*b*c", "aXXbYY", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) {
    auto glob = Glob::shell(c.pattern);
    // ASSERT ends the test on a pattern that fails to parse, so an empty result is never
    // dereferenced; the message names the pattern.
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  // A class left open and a backslash with nothing after it are parse errors, not literal text.
  EXPECT_FALSE(Glob::shell("[abc"));
  EXPECT_FALSE(Glob::shell("abc\\"));
}

TEST(AclGlob, StarsTreatOtherBytesLiterally) {
  EXPECT_TRUE(Glob::stars("tel:*").matches("tel:+43 1 234"));
  EXPECT_FALSE(Glob::stars("tel:*").matches("tel"));
  EXPECT_TRUE(Glob::stars("a?[b]").matches("a?[b]"));
  EXPECT_FALSE(Glob::stars("a?[b]").matches("ax[b]"));
  EXPECT_TRUE(Glob::stars("http://*").matches("http://"));
}

// Only one spelling per origin is accepted: no leading zeros, no written default port, a port
// within 0..65535 (0 passes), LDH labels that are non-empty and ASCII (punycode passes, raw UTF-8
// and percent escapes fail), no bracketed IPv6, and only four-part dotted-decimal IPv4. A final
// label that is all digits or hex fails. A missing port reads as nullopt.
TEST(AclOrigin, ReadsOnlyTheCanonicalForm) {
  auto o = parse_origin("https://acme.selka.example:8443");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->scheme, "https");
  EXPECT_EQ(o->host, "acme.selka.example");
  EXPECT_EQ(o->port, 8443);
  auto offline = parse_origin("selka-offline://localhost");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->port, std::nullopt);
  EXPECT_TRUE(parse_origin("http://127.0.0.1:0"));
  EXPECT_TRUE(parse_origin("https://xn--bcher-kva.example"));
  // Each input must be rejected; the stream names the one that was accepted.
  for (const char* bad : {"https://acme.selka.example:08443", "https://a:65536", "https://a:", "https://:1",
                          "https://a..b", "https://.a", "https://a.", "https://-a.example", "https://a_b.example",
                          "https://b\xc3\xbc" "cher.example", "https://a%2eb", "https://[::1]", "1http://a",
                          "https:/a", "https//a", "http://a:80", "wss://a:443", "https://256.0.0.1",
                          "https://01.0.0.1", "https://1.2.3", "https://a.0x10", "https://a.123"})
    EXPECT_FALSE(parse_origin(bad)) << bad;
}

// The main URL's origin is read as a page at that address reads its own:
// the spellings of one address have one origin, and an address whose
// origin the check cannot read has none.
TEST(AclOrigin, TheMainUrlsOriginIsThatOfItsPages) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://acme.selka.example/a/b?c#d", "https://acme.selka.example"},
      {"https://acme.selka.example", "https://acme.selka.example"},
      {"HTTPS://Acme.Selka.Example/", "https://acme.selka.example"},
      {"https://acme.selka.example:443/", "https://acme.selka.example"},
      {"https://user@acme.selka.example/", "https://acme.selka.example"},
      {"https://127.1:8181/", "https://127.0.0.1:8181"},
      {"http://10.0.0.5:9000/app", "http://10.0.0.5:9000"},
      {"selka-offline://localhost/?target=x", "selka-offline://localhost"},
      {"https://[::1]:8181/", std::nullopt},
      {"selka-offline://LocalHost/", std::nullopt},
      {"about:blank", std::nullopt},
      {"file:///srv/app", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_of_url(c.url), c.origin) << c.url;
}

TEST(AclOriginPattern, MatchesByComponent) {
  struct Case {
    const char* pattern;
    const char* origin;
    bool match;
  };
  const Case cases[] = {
      {"https://*.selka.example/**", "https://a.selka.example", true},
      {"https://*.selka.example/**", "https://a.b.selka.example", true},
      {"https://*.selka.example/**", "https://selka.example", false},
      {"https://*.selka.example/**", "https://a.selka.example:444", false},
      {"https://*.selka.example/**", "http://a.selka.example", false},
      {"https://*.selka.example/**", "https://a.selka.example.evil", false},
      {"https://selka.example/**", "https://selka.example", true},
      {"https://selka.example", "https://selka.example", true},  // no path: any path
      {"https://selka.example/", "https://selka.example", true},
      {"https://selka.example:443/**", "https://selka.example", true},  // default port dropped
      {"https://localhost:8181/**", "https://localhost:8181", true},
      {"https://localhost:8181/**", "https://localhost", false},
      {"https://localhost:*/**", "https://localhost:1", true},
      {"https://localhost:*/**", "https://localhost", true},
      {"*://selka.example/**", "http://selka.example", true},
      {"https://selka.example/app/*", "https://selka.example", false},  // an origin's path is "/"
      {"https://SELKA.example/**", "https://selka.example", true},
  };
  for (const Case& c : cases) {
    auto pattern = OriginPattern::parse(c.pattern);
    // On failure the parse result carries a reason text, shown here.
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
    auto origin = parse_origin(c.origin);
    ASSERT_TRUE(origin) << c.origin;
    EXPECT_EQ(pattern->matches(*origin), c.match) << c.pattern << " vs " << c.origin;
  }
  // These must be rejected: no scheme, an empty host, user info, a non-numeric port, `:name`
  // groups, regex groups, `+` modifiers, an underscore in the scheme and a space in the host.
  for (const char* bad : {"selka.example", "https://", "https://a@selka.example/**", "https://a:b/**",
                          "https://a/:id", "https://a/(x)", "https://a/x+", "ht_tp://a/**", "https://a b/**"})
    EXPECT_FALSE(OriginPattern::parse(bad)) << bad;
}

}  // namespace
}  // namespace selka::config
