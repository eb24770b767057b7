/*
 * Parses absolute URLs in the manner of the WHATWG URL Standard and serializes them again.
 * UrlParser first splits off the fragment, then the query, and then handles the authority and the
 * path; each piece is stored in Url already percent-encoded with its component's encode set. Hosts
 * go through parse_host, which picks a bracketed IPv6 address, an opaque host or a domain; a
 * domain is mapped by ICU's UTS #46 and may turn out to be an IPv4 address. href, path and origin
 * join the stored pieces without encoding them again. The setters reuse the parser's path rules
 * and encode sets.
 */
#include "util/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "util/ascii.hpp"

namespace selka::util {
namespace {

// ---- percent-encode sets ------------------------------------------------------
// NUL and non-ASCII bytes are caught by the C0 control set before strchr
// (which would also match the terminating NUL) sees them.

bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
// The fragment set is the C0 control set plus space, double quote, '<', '>' and backtick. Each set
// below adds bytes to a smaller one.
bool in_fragment_set(unsigned char b) {
  return in_c0_control_set(b) || std::strchr(" \"<>`", b) != nullptr;
}
bool in_query_set(unsigned char b) {
  return in_c0_control_set(b) || std::strchr(" \"#<>", b) != nullptr;
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) { return in_query_set(b) || std::strchr("?`{}", b) != nullptr; }
bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || std::strchr("/:;=@[\\]^|", b) != nullptr;
}

using EncodeSet = bool (*)(unsigned char);

// Each byte in the set becomes '%' and two upper-case hex digits: a space gives "%20", and the
// UTF-8 bytes C3 A9 give "%C3%A9" because both are above 0x7E. Other bytes are copied as they are.
void percent_encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : in) {
    if (set(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += static_cast<char>(b);
    }
  }
}

std::string percent_encode(std::string_view in, EncodeSet set) {
  std::string out;
  out.reserve(in.size());
  percent_encode_into(out, in, set);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' that is not followed by two hex digits is copied as it is: "%41" decodes to 'A', while
    // "%zz" and a '%' at the end stay unchanged.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// file is special but has no default port. The -1 marks this, and default_port skips every entry
// that is not positive.
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

bool scheme_is_special(std::string_view scheme) {
  return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(),
                     [&](const auto& s) { return s.first == scheme; });
}

// ---- hosts --------------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char b) {
  // A domain, checked after IDNA mapping, also refuses '%', every C0 control and DEL.
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// The result always has at least one part: "" gives one empty part, and "a." gives "a" and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// An IPv4 number part: decimal, "0x" hex or leading-zero octal. Values are
// saturated well above 2^32, which every caller treats as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // "0x" or "0X" selects hex, and a '0' followed by more characters selects octal. A lone "0"
  // stays decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" is zero.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char c : in) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // The cap at 2^40 keeps value*16 far from overflowing uint64_t on long input. Any capped value
    // exceeds every limit parse_ipv4 checks, so it is still refused.
    value = std::min(kCap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d));
  }
  return value;
}

bool ends_in_a_number(std::string_view in) {
  auto parts = split(in, '.');
  // One trailing dot is ignored, so "1.2.3.4." looks at "4". An empty input gives a single empty
  // part and is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // An all-digit last label decides at once. Otherwise a hex or octal form such as "0x1f" counts
  // too, while "foo" does not.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split(in, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Five or more parts cannot be an address. parse_host calls this only when the last label looked
  // numeric, so the host then fails.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Each leading number takes one byte from the top, shifted left by 24, 16 or 8 bits.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Fills eight 16-bit pieces in order. compress records the piece where "::" stood. A dotted IPv4
// tail fills two pieces.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t k) -> int { return k < in.size() ? static_cast<unsigned char>(in[k]) : -1; };
  // A leading colon must be part of "::", so ":1" fails. The extra piece step makes "::" stand for
  // at least one zero piece.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // A colon seen where a piece should start means "::", and only one "::" is allowed.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are read for a piece. A fifth digit is then neither '.', ':' nor the
    // end, so the check below fails.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // The digits just read are rewound and read again as decimal. An IPv4 tail needs two free
    // pieces, so piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          // A number may not have a leading zero: "01" fails, while "0" alone is accepted.
          if (v4 == -1) v4 = number;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + number;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: "192.168" gives 192*0x100 + 168 = 0xC0A8.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A colon at the very end, as in "1::2:", is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The pieces written after "::" are moved to the end. Worked example, "1::2": compress is 2,
    // address[2] is 2 and piece is 3. The single swap moves that 2 into address[7], which leaves
    // 1,0,0,0,0,0,0,2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::", exactly eight pieces are required.
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) { best_start = i; best_len = j - i; }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // The rest of the compressed run's zeros is skipped once its colons are written.
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // In the middle, the previous piece already wrote one ':', so a second one makes "::". At
      // the start, both colons are needed. A run at the end gives, for example, "1::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[static_cast<std::size_t>(i)];
    std::string piece_text;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Leading zero digits are dropped but the last digit is always written, so 0 prints "0" and
      // 0x00AB prints "ab".
      if (d == 0 && piece_text.empty() && shift != 0) continue;
      piece_text += kHex[d];
    }
    out += piece_text;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The static local is initialized once, even with concurrent first callers. If opening fails it
// stays null, and domain_to_ascii then refuses every domain that needs mapping.
const UIDNA* uts46() {
  // Immutable once opened, so one instance serves every thread.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return idna;
}

// domain to ASCII with the URL standard's settings: no hyphen checks and no
// DNS length checks, bidi and joiner checks on, non-transitional.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Pure ASCII with no "xn--" label needs no IDNA mapping: it only goes through to_ascii_lower.
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    bool punycode = false;
    for (auto label : split(domain, '.'))
      if (label.size() >= 4 && iequals_ascii(label.substr(0, 4), "xn--")) punycode = true;
    if (!punycode) return to_ascii_lower(domain);
  }
  const UIDNA* idna = uts46();
  // The cap keeps the int32_t lengths passed to ICU in range, including the output buffer of twice
  // the input plus 64.
  if (!idna || domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) return std::nullopt;
  // This size is a first guess. On U_BUFFER_OVERFLOW_ERROR, n is the length ICU needs, and the
  // second attempt uses n + 1.
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    // These are the hyphen and DNS-length checks the URL standard turns off. Any other error bit,
    // such as a bidi or joiner failure, refuses the domain.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    // An empty result, for example from a domain that maps to nothing, cannot serve as a host.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// not_special selects the opaque-host path used for non-special schemes. A leading '[' selects
// IPv6 for either kind.
std::optional<std::string> parse_host(std::string_view in, bool not_special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (not_special) {
    for (unsigned char b : in)
      if (is_forbidden_host_byte(b)) return std::nullopt;
    // An opaque host keeps its case, and only controls and non-ASCII bytes are percent-encoded.
    return percent_encode(in, in_c0_control_set);
  }
  // Percent-decoding comes before the mapping, so "%41" is read as 'A' and handed to
  // domain_to_ascii.
  auto ascii = domain_to_ascii(percent_decode(in));
  if (!ascii) return std::nullopt;
  for (unsigned char b : *ascii)
    if (is_forbidden_domain_byte(b)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Percent-encoded dots count as dots, compared case-insensitively.
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

// Only tab, LF and CR are removed, wherever they appear.
std::string strip_tab_newline(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

class UrlParser {
 public:
  // Only absolute URLs are accepted, because there is no base to resolve against: "foo/bar" and
  // "//host" give nullopt.
  static std::optional<Url> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go
    // everywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    const std::string input = strip_tab_newline(raw.substr(b, e - b));
    std::string_view s = input;

    // A scheme is an ASCII letter followed by letters, digits, '+', '-' or '.', and then a ':'.
    if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
      ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;

    Url url;
    url.scheme_ = to_ascii_lower(s.substr(0, i));
    const bool special = url.is_special();
    std::string_view rest = s.substr(i + 1);

    // Split off the fragment and the query first: no component before them
    // may contain "#", and "?" ends the path and the authority.
    std::optional<std::string_view> fragment, query;
    if (auto at = rest.find('#'); at != std::string_view::npos) {
      fragment = rest.substr(at + 1);
      rest = rest.substr(0, at);
    }
    if (auto at = rest.find('?'); at != std::string_view::npos) {
      query = rest.substr(at + 1);
      rest = rest.substr(0, at);
    }

    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    // For file, the host runs from "//" to the next slash, and "localhost" is stored as the empty
    // host. Without "//" the host is empty too, so href still writes "//".
    if (url.scheme_ == "file") {
      if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view host_text = rest.substr(0, end);
        rest.remove_prefix(end);
        if (host_text.empty()) {
          url.host_ = std::string();
        } else {
          auto host = parse_host(host_text, false);
          if (!host) return std::nullopt;
          url.host_ = *host == "localhost" ? std::string() : *host;
        }
      } else {
        url.host_ = std::string();
      }
      parse_path(url, rest);
    } else if (special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
      if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
      } else {
        rest.remove_prefix(2);
      }
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      if (!parse_authority(url, rest.substr(0, end))) return std::nullopt;
      rest.remove_prefix(end);
      if (special || !rest.empty()) parse_path(url, rest);
    } else if (!rest.empty() && rest[0] == '/') {
      parse_path(url, rest);
    } else {
      // Anything else has an opaque path: "mailto:a@b" keeps "a@b", and only controls and
      // non-ASCII bytes are encoded.
      url.opaque_path_ = percent_encode(rest, in_c0_control_set);
    }

    // Special schemes also encode '\'' in the query.
    if (query) url.query_ = percent_encode(*query, special ? in_special_query_set : in_query_set);
    if (fragment) url.fragment_ = percent_encode(*fragment, in_fragment_set);
    return url;
  }

  // The path from the path start state: one leading slash is the separator
  // of the first segment; "." and ".." segments are resolved.
  static void parse_path(Url& url, std::string_view in) {
    const bool special = url.is_special();
    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    url.path_.clear();
    // A special URL with an empty path still runs the loop once and gets one empty segment, which
    // path() writes as "/". A non-special one keeps no segments.
    if (!in.empty() && is_slash(in.front())) in.remove_prefix(1);
    else if (in.empty() && !special) return;
    while (true) {
      std::size_t end = 0;
      while (end < in.size() && !is_slash(in[end])) ++end;
      const bool last = end == in.size();
      // The segment is encoded before the dot checks. A literal '.' is not in the path set, so it
      // still matches, and so does "%2e".
      const std::string segment = percent_encode(in.substr(0, end), in_path_set);
      // ".." drops the previous segment but never goes above the root. When it is last, an empty
      // segment keeps the trailing slash: "/a/b/.." gives "/a/".
      if (is_double_dot(segment)) {
        if (!url.path_.empty()) url.path_.pop_back();
        if (last) url.path_.emplace_back();
      } else if (is_single_dot(segment)) {
        // A "." segment is dropped, so "/a/./b" gives "/a/b", while a final one leaves "/a/" for
        // "/a/.".
        if (last) url.path_.emplace_back();
      } else {
        url.path_.push_back(segment);
      }
      if (last) break;
      in.remove_prefix(end + 1);
    }
  }

  static bool parse_authority(Url& url, std::string_view auth) {
    std::string_view host_port = auth;
    // The last '@' splits off the credentials, so an '@' inside them is kept and encoded:
    // "u:p@ss@h" gives user "u", password "p%40ss" and host "h".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view credentials = auth.substr(0, at);
      host_port = auth.substr(at + 1);
      if (host_port.empty()) return false;
      // The first ':' separates the password, and any later colon is encoded as part of the
      // password.
      if (auto colon = credentials.find(':'); colon != std::string_view::npos) {
        url.username_ = percent_encode(credentials.substr(0, colon), in_userinfo_set);
        url.password_ = percent_encode(credentials.substr(colon + 1), in_userinfo_set);
      } else {
        url.username_ = percent_encode(credentials, in_userinfo_set);
      }
    }
    std::string_view host_text = host_port;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    // A colon inside brackets belongs to the IPv6 address, not to the port.
    for (std::size_t k = 0; k < host_port.size(); ++k) {
      const char c = host_port[k];
      if (c == '[') in_brackets = true;
      else if (c == ']') in_brackets = false;
      else if (c == ':' && !in_brackets) {
        host_text = host_port.substr(0, k);
        port_text = host_port.substr(k + 1);
        break;
      }
    }
    // ":80" with no host fails, and a special scheme also refuses an empty host without a port.
    if (port_text && host_text.empty()) return false;
    if (url.is_special() && host_text.empty()) return false;
    auto host = parse_host(host_text, !url.is_special());
    if (!host) return false;
    url.host_ = std::move(*host);
    // An empty port, as in "h:", is accepted and leaves no port.
    if (port_text && !port_text->empty()) {
      std::uint32_t port = 0;
      for (char c : *port_text) {
        if (!is_ascii_digit(c)) return false;
        // The check after each digit stops the value before it can overflow: "65536" fails, and
        // "080" gives 80.
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return false;
      }
      if (Url::default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
    }
    return true;
  }
};

std::optional<Url> Url::parse(std::string_view input) { return UrlParser::parse(input); }

bool Url::is_special() const { return scheme_is_special(scheme_); }

// file's -1 and every scheme outside the table give nullopt.
std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecialSchemes)
    if (name == scheme && port > 0) return static_cast<std::uint16_t>(port);
  return std::nullopt;
}

std::optional<std::string> Url::host_for_resolver() const {
  if (!host_) return std::nullopt;
  // The brackets of an IPv6 host are removed: "[::1]" gives "::1".
  if (host_->size() >= 2 && host_->front() == '[') return host_->substr(1, host_->size() - 2);
  return host_;
}

// Each segment is prefixed with '/': {"a", ""} gives "/a/", and no segments give "".
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // The '@' is written only when there is a username or a password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    // Keeps "//" at the start of a host-less path from reading as an authority.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob: document is its creator's: the origin is that of the address
    // inside. One level only, as the engine unwraps it.
    auto inner = Url::parse(path());
    if (!inner || inner->scheme_ == "blob") return "null";
    return inner->origin();
  }
  // File URLs and URLs with a missing or empty host have the opaque origin "null". The port
  // appears only when it is not the default, which parsing already dropped.
  if (scheme_ == "file" || !host_ || host_->empty()) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string origin_of(std::string_view address) {
  // A page calls from one address again and again, and the tool calls ask
  // while main shows one page: each thread keeps the last answer.
  // It starts as the answer for "", which is not a URL.
  thread_local std::string last_address;
  thread_local std::string last_origin = "null";
  if (address != last_address) {
    auto url = Url::parse(address);
    // An address that does not parse has the origin "null".
    last_origin = url ? url->origin() : "null";
    last_address = address;
  }
  return last_origin;
}

void Url::set_path(std::string_view path) {
  // An opaque path cannot be changed through this setter.
  if (opaque_path_) return;
  // As the pathname setter: "?" and "#" are part of the new path here.
  UrlParser::parse_path(*this, strip_tab_newline(path));
}

// Without a query and a fragment after it, trailing spaces of an opaque path
// would vanish when the URL is parsed again: they go now.
void Url::strip_trailing_spaces_from_opaque_path() {
  // Spaces are stripped only once no query or fragment remains after the opaque path.
  if (!opaque_path_ || query_ || fragment_) return;
  while (!opaque_path_->empty() && opaque_path_->back() == ' ') opaque_path_->pop_back();
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    strip_trailing_spaces_from_opaque_path();
    return;
  }
  // A query being set follows the path, so no trailing spaces need stripping here.
  query_ = percent_encode(strip_tab_newline(*query), is_special() ? in_special_query_set : in_query_set);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    strip_trailing_spaces_from_opaque_path();
    return;
  }
  // The new fragment is encoded with the same set the parser uses.
  fragment_ = percent_encode(strip_tab_newline(*fragment), in_fragment_set);
}

// Only ASCII letters, digits, '*', '-', '.' and '_' pass through, a space becomes '+', and every
// other byte becomes upper-case %XX. Worked example, "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char b : bytes) {
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out += static_cast<char>(b);
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace selka::util
