/*
 * shortest splits the shortest scientific text of a double into sign, digit string and decimal
 * point position. float_display and float_json then lay these out as text, padding with zeros.
 */
#include "json/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace selka::json::detail {
namespace {

// value = 0.<digits> x 10^point, digits without leading or trailing zeros
// (a lone "0" for zero).
struct Shortest {
  bool negative = false;
  std::string digits;
  int point = 0;
};

Shortest shortest(double d) {
  char buf[64];
  // Scientific format with no precision gives the shortest round-trip digits, with no trailing
  // zeros.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)XX
  Shortest out;
  if (s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.digits += c;
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped; "07" still parses as 7.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // For example, 1.5e-7 gives the text "1.5e-07", digits "15" and point -6.
  out.point = exp + 1;
  return out;
}

// Zero or a negative count gives no zeros, so the layout branches need no guards.
std::string zeros(int n) { return n > 0 ? std::string(static_cast<std::size_t>(n), '0') : std::string(); }

}  // namespace

std::string float_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  const Shortest s = shortest(d);
  const int n = static_cast<int>(s.digits.size());
  std::string out = s.negative ? "-" : "";
  if (s.point <= 0) {
    // 1.5e-7: "0." plus six zeros plus "15", giving "0.00000015".
    out += "0." + zeros(-s.point) + s.digits;
  } else if (s.point >= n) {
    // Zero gives digits "0" and point 1, hence "0.0".
    out += s.digits + zeros(s.point - n) + ".0";
  } else {
    out += s.digits.substr(0, static_cast<std::size_t>(s.point)) + "." +
           s.digits.substr(static_cast<std::size_t>(s.point));
  }
  return out;
}

std::string float_json(double d) {
  if (!std::isfinite(d)) return "null";
  const Shortest s = shortest(d);
  const int n = static_cast<int>(s.digits.size());
  const int kk = s.point;
  const int k = kk - n;  // exponent of the last digit
  std::string out = s.negative ? "-" : "";
  // k >= 0 means a whole number. With 16 or fewer integer digits it is written out, so 1e16 (kk
  // 17) takes the exponent branch.
  if (k >= 0 && kk <= 16) {
    out += s.digits + zeros(k) + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += s.digits.substr(0, static_cast<std::size_t>(kk)) + "." + s.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + zeros(-kk) + s.digits;
  } else {
    out += s.digits.substr(0, 1);
    if (n > 1) out += "." + s.digits.substr(1);
    // 1.5e-7: kk is -6, giving "1.5e-7".
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

}  // namespace selka::json::detail
