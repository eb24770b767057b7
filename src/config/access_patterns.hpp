// Matching facilities of the command permission check: wildcard globs,
// strict web origins and compiled remote-origin patterns. Everything here is
// compiled once when the permission tables are built; a call only matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace selka::config {

// A compiled wildcard pattern matched against a whole text.
class Glob {
 public:
  // Shell-style: `*` any run, `?` one byte, `[abc]`, `[a-z]`, `[!x]`, and `\`
  // escaping the next byte. An unclosed class or a trailing `\` fails.
  static Result<Glob> shell(std::string_view pattern);
  // `*` is the only special byte: any run of bytes.
  static Glob stars(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  enum class Kind : std::uint8_t { Byte, Star, Any, Class };
  struct Unit {
    Kind kind;
    char byte = 0;            // Byte
    std::uint16_t cls = 0;    // Class: index into classes_
  };
  struct CharClass {
    std::string ranges;  // pairs of inclusive bounds
    bool negated = false;
  };
  bool unit_matches(const Unit& u, unsigned char c) const;

  std::string text_;
  std::vector<Unit> units_;
  std::vector<CharClass> classes_;
  bool literal_ = true;  // no wildcard at all: plain comparison
};

// The origin of a calling frame: views into the text it was read from.
struct Origin {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// Reads an origin in the one form a web engine serializes it:
// "scheme://host[:port]", scheme and host in lower case, no default port, no
// trailing "/". Anything else (upper case, a path, a query, credentials, the
// opaque "null", a non-ASCII or percent-encoded host, an IPv4 address in a
// non-canonical form) gives nothing: such a caller is neither local nor
// matched by any pattern. As the form is canonical, two origins are the same
// exactly when their texts are equal.
std::optional<Origin> parse_origin(std::string_view text);

// The origin of a document at `url` by the rule every page call is judged by
// (util::origin_of: "https://Host:443/path" gives "https://host"), or
// nothing when it has none in the form above (opaque, an IPv6 host, ...):
// the main URL's origin, which makes its pages local, is read as its pages'
// own origins are.
std::optional<std::string> origin_of_url(std::string_view url);

// A remote-origin pattern in URL Pattern syntax, limited to what the grant
// sets use: literal text and the full wildcard `*` in each component.
// Named groups, regular-expression groups, modifiers and credentials are
// refused when the pattern is compiled, so a pattern never means less than
// it says. Components left out are wildcards except the port, which then
// must be the scheme's default; an empty or "/" path is a wildcard too.
class OriginPattern {
 public:
  static Result<OriginPattern> parse(std::string_view pattern);
  // Tests the URL of the origin: its path "/", no query, no fragment.
  bool matches(const Origin& origin) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  Glob protocol_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace selka::config
