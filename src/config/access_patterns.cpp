/*
 * Compiles and matches the text patterns the permission check relies on. Glob turns a wildcard
 * pattern into a list of units: plain bytes, stars, single-byte wildcards and character classes.
 * parse_origin accepts only the canonical serialized origin. OriginPattern::parse splits a URL
 * Pattern into six star-only component globs. OriginPattern::matches is fed an Origin from
 * parse_origin, so a pattern only ever sees lower-case schemes and hosts and never a default port.
 * All character tests are plain ASCII and do not depend on locale.
 */
#include "config/access_patterns.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "util/ascii.hpp"
#include "util/url.hpp"

namespace selka::config {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
// A scheme is a letter followed by letters, digits, '+', '-' or '.'. Case is checked separately by
// the callers.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  return std::ranges::all_of(s, [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

// The ports that origins of these schemes leave out.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // Any scheme not in these five has no default, so it may carry any port.
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> kDefaults{{
      {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};
  for (const auto& [name, port] : kDefaults)
    if (name == scheme) return port;
  return std::nullopt;
}

// Empty text is not all digits, so an empty port or an empty IPv4 part is refused.
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

// Canonical dotted-quad only: four decimal parts 0..255 without leading zeros.
bool canonical_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    // Each part has 1 to 3 digits and no leading zero: "010" and "1234" fail, while "0" alone
    // passes.
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Exactly four parts are required, so "1.2.3" and "1.2.3.4.5" fail.
  return parts == 4;
}

// ASCII host names only: labels of letters, digits and inner hyphens. A last
// label that looks numeric must belong to a canonical IPv4 address, since the
// URL standard would otherwise read it as a number in another form.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = host;;) {
    auto dot = rest.find('.');
    auto label = rest.substr(0, dot);
    // An empty label catches a leading, trailing or doubled dot, as in "a..b" or "host.".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::ranges::all_of(label, [](char c) { return is_alnum(c) || c == '-'; })) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  bool numeric = all_digits(last) || (last.size() >= 2 && last[0] == '0' && util::ascii_lower(last[1]) == 'x');
  return !numeric || canonical_ipv4(host);
}

bool lower_case(std::string_view s) {
  return std::ranges::none_of(s, [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// ---- Origins ----

std::optional<Origin> parse_origin(std::string_view text) {
  // Text without "://" fails, "null" among it. Everything after the separator becomes the host, so
  // a path, query or credentials stay in it and valid_host refuses them.
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin origin{text.substr(0, sep), text.substr(sep + 3), std::nullopt};
  if (!valid_scheme(origin.scheme) || !lower_case(origin.scheme)) return std::nullopt;
  if (auto colon = origin.host.find(':'); colon != std::string_view::npos) {
    auto digits = origin.host.substr(colon + 1);
    origin.host = origin.host.substr(0, colon);
    if (!all_digits(digits) || digits.size() > 5 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > 65535 || value == default_port(origin.scheme)) return std::nullopt;
    origin.port = static_cast<std::uint16_t>(value);
  }
  if (!valid_host(origin.host) || !lower_case(origin.host)) return std::nullopt;
  return origin;
}

// The returned text is util::origin_of's own output; parse_origin only vets it, and the views it
// produces are dropped.
std::optional<std::string> origin_of_url(std::string_view url) {
  std::string origin = util::origin_of(url);
  if (!parse_origin(origin)) return std::nullopt;
  return origin;
}

// ---- Glob ----

Result<Glob> Glob::shell(std::string_view pattern) {
  Glob g;
  g.text_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*') {
      g.units_.push_back({Kind::Star});
    } else if (c == '?') {
      g.units_.push_back({Kind::Any});
    } else if (c == '\\') {
      // A backslash as the last byte has nothing to escape and fails the whole pattern.
      if (++i == pattern.size()) return std::unexpected("trailing escape in glob `" + g.text_ + "`");
      g.units_.push_back({Kind::Byte, pattern[i]});
    } else if (c == '[') {
      CharClass cls;
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) cls.negated = true, ++j;
      bool first = true;
      // A ']' in first place is a member rather than the end, so "[]a]" holds ']' and 'a'.
      while (j < pattern.size() && (pattern[j] != ']' || first)) {
        char lo = pattern[j], hi = lo;
        // A range needs a byte after '-' that is not ']'. "[a-z]" stores a..z, while "[a-]" stores
        // 'a' and '-' as single bytes.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          hi = pattern[j + 2];
          j += 2;
        }
        // Every member is stored as a lo/hi pair, with a single byte stored as c..c, so
        // unit_matches tests only ranges.
        cls.ranges += lo;
        cls.ranges += hi;
        ++j;
        first = false;
      }
      if (j >= pattern.size()) return std::unexpected("unclosed character class in glob `" + g.text_ + "`");
      // The index is taken before the push, so it names the class being added.
      g.units_.push_back({Kind::Class, 0, static_cast<std::uint16_t>(g.classes_.size())});
      g.classes_.push_back(std::move(cls));
      // i lands on the closing ']', and the loop's ++i moves past it.
      i = j;
    } else {
      g.units_.push_back({Kind::Byte, c});
      // Plain bytes skip the line below. Every other unit, escapes included, clears literal_.
      continue;
    }
    g.literal_ = false;
  }
  // A pattern with only escapes still compares as plain text once unescaped.
  if (g.literal_) {
    // Runs only when every unit is a plain byte, so text_ is rebuilt from those bytes.
    g.text_.clear();
    for (const Unit& u : g.units_) g.text_ += u.byte;
  }
  return g;
}

Glob Glob::stars(std::string_view pattern) {
  Glob g;
  g.text_ = std::string(pattern);
  // There are no escapes or classes here, so '?' and '[' in a host or path match only themselves.
  for (char c : pattern) {
    if (c == '*') {
      g.units_.push_back({Kind::Star});
      g.literal_ = false;
    } else {
      g.units_.push_back({Kind::Byte, c});
    }
  }
  return g;
}

bool Glob::unit_matches(const Unit& u, unsigned char c) const {
  switch (u.kind) {
    case Kind::Byte: return static_cast<unsigned char>(u.byte) == c;
    case Kind::Any: return true;
    case Kind::Class: {
      const CharClass& cls = classes_[u.cls];
      bool in = false;
      for (std::size_t k = 0; k + 1 < cls.ranges.size() && !in; k += 2)
        in = static_cast<unsigned char>(cls.ranges[k]) <= c && c <= static_cast<unsigned char>(cls.ranges[k + 1]);
      // Negation flips the result: "[!a-c]" matches 'd' but not 'b'.
      return in != cls.negated;
    }
    // A star never reaches this point, because matches handles stars before calling.
    case Kind::Star: break;
  }
  return false;
}

bool Glob::matches(std::string_view text) const {
  if (literal_) return text == text_;
  // Greedy match that returns to the last star on a mismatch: linear for the
  // usual one-star patterns, never worse than pattern x text.
  const std::size_t n = units_.size();
  std::size_t p = 0, t = 0, star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    // A star first matches nothing, and its unit and text positions are saved for retries.
    if (p < n && units_[p].kind == Kind::Star) {
      star_p = p++;
      star_t = t;
    } else if (p < n && unit_matches(units_[p], static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < n && units_[p].kind == Kind::Star) ++p;
  return p == n;
}

// ---- Origin patterns ----

Result<OriginPattern> OriginPattern::parse(std::string_view pattern) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("invalid origin pattern `" + std::string(pattern) + "`: " + std::string(why));
  };
  // Syntax of the standard that these compiled patterns do not support.
  if (pattern.find_first_of("(){}+\\") != std::string_view::npos) return fail("unsupported pattern syntax");
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return fail("not an absolute pattern");
  auto protocol = pattern.substr(0, sep);
  if (protocol != "*" && !valid_scheme(protocol)) return fail("invalid protocol");

  auto rest = pattern.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the pattern.
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  rest.remove_prefix(authority.size());
  if (authority.find('@') != std::string_view::npos) return fail("credentials are not supported");
  auto hostname = authority.substr(0, authority.find(':'));
  std::optional<std::string_view> port;
  if (hostname.size() < authority.size()) port = authority.substr(hostname.size() + 1);
  if (hostname.empty()) return fail("missing host");
  // The host may hold '*' anywhere, as in "*.example.com". Any byte other than letters, digits,
  // '-', '.' or '*' is refused, IPv6 brackets among them.
  if (!std::ranges::all_of(hostname, [](char c) { return is_alnum(c) || c == '-' || c == '.' || c == '*'; }))
    return fail("invalid host");
  // The port must be "*" or 1 to 5 digits; a value above 65535 passes here but can never equal an
  // origin's port text.
  if (port && (port->empty() || !(*port == "*" || (all_digits(*port) && port->size() <= 5)))) return fail("invalid port");

  auto pathname = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(pathname.size());
  std::string_view search, hash;
  auto hash_at = rest.find('#');
  if (!rest.empty() && rest.front() == '?')
    search = rest.substr(1, hash_at == std::string_view::npos ? std::string_view::npos : hash_at - 1);
  if (hash_at != std::string_view::npos) hash = rest.substr(hash_at + 1);
  if (pathname.find(':') != std::string_view::npos || search.find(':') != std::string_view::npos)
    return fail("named groups are not supported");

  std::string canonical_protocol = util::to_ascii_lower(protocol);
  std::string canonical_port(port.value_or(""));
  if (auto def = default_port(canonical_protocol); def && canonical_port == std::to_string(*def)) canonical_port.clear();

  OriginPattern p;
  p.text_ = std::string(pattern);
  p.protocol_ = Glob::stars(canonical_protocol);
  p.hostname_ = Glob::stars(util::to_ascii_lower(hostname));
  p.port_ = Glob::stars(canonical_port);
  // An empty or "/" path, a missing query and a missing hash all become "*". A path such as "/app"
  // stays literal, and matches only ever tests the path "/".
  p.pathname_ = Glob::stars(pathname.empty() || pathname == "/" ? "*" : pathname);
  p.search_ = Glob::stars(search.empty() ? "*" : search);
  p.hash_ = Glob::stars(hash.empty() ? "*" : hash);
  return p;
}

bool OriginPattern::matches(const Origin& origin) const {
  if (!protocol_.matches(origin.scheme) || !hostname_.matches(origin.host)) return false;
  char digits[8];
  std::string_view port;
  // With no port the text is empty, which only an empty or "*" port pattern matches. Otherwise the
  // port is written in decimal, at most five digits, into the local buffer.
  if (origin.port) {
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *origin.port);
    port = std::string_view(digits, static_cast<std::size_t>(end - digits));
  }
  // An origin's URL has the path "/", no query and no hash, so those three globs are tested
  // against these fixed texts.
  return port_.matches(port) && pathname_.matches("/") && search_.matches("") && hash_.matches("");
}

}  // namespace selka::config
