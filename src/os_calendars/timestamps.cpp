#include "os_calendars/timestamps.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace selka::os_calendars {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86'400;
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

bool add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year, month, day;
};

// Inverse of days_from_civil. Day numbers that come from a 64-bit count of
// seconds stay far inside the range where none of these steps overflows.
Civil civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t p = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * p + 2) / 5 + 1;
  const std::int64_t month = p < 10 ? p + 3 : p - 9;
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string format_whole_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, SECONDS_PER_DAY);
  // From the remainder: days * 86400 leaves the range for the earliest day.
  const std::int64_t of_day = (seconds % SECONDS_PER_DAY + SECONDS_PER_DAY) % SECONDS_PER_DAY;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, of_day / 3'600,
                     of_day % 3'600 / 60, of_day % 60);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    pieces.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign (a minus only where allowed), then one or more ASCII
// digits whose value fits in 64 bits.
std::optional<std::int64_t> read_integer(std::string_view piece, bool minus_allowed) {
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || (minus_allowed && piece[0] == '-'))) {
    negative = piece[0] == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : piece) {
    if (!is_digit(c)) return std::nullopt;
    // Accumulated toward the sign so that the most negative value fits too.
    const std::int64_t digit = c - '0';
    if (!mul(value, 10, value) || !add(value, negative ? -digit : digit, value)) return std::nullopt;
  }
  return value;
}

// A decimal number as the usual text-to-double conversion reads it: sign,
// digits with at most one point (at least one digit on either side), an
// optional exponent. The infinity and not-a-number words would read too but
// never pass the range test, so they are refused here already.
std::optional<double> read_seconds(std::string_view piece) {
  std::size_t i = 0;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < piece.size() && is_digit(piece[i])) ++i, ++digits;
  if (i < piece.size() && piece[i] == '.') {
    ++i;
    while (i < piece.size() && is_digit(piece[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < piece.size() && (piece[i] == 'e' || piece[i] == 'E')) {
    ++i;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < piece.size() && is_digit(piece[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != piece.size()) return std::nullopt;
  // The grammar above leaves nothing locale-dependent but the decimal point:
  // read it in the C locale, rounded to nearest. Overflow gives infinity and
  // underflow zero, as the range test expects.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(piece);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

std::optional<double> parse_seconds(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  text.remove_suffix(1);
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = split(text.substr(0, t), '-');
  const auto time = split(text.substr(t + 1), ':');
  if (date.size() != 3 || time.size() != 3) return std::nullopt;
  const auto year = read_integer(date[0], false);
  const auto month = read_integer(date[1], false);
  const auto day = read_integer(date[2], false);
  if (!year || !month || !day) return std::nullopt;
  const auto hour = read_integer(time[0], true);
  const auto minute = read_integer(time[1], true);
  if (!hour || !minute) return std::nullopt;
  const auto second = read_seconds(time[2]);
  if (!second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 || *minute < 0 ||
      *minute > 59 || !(*second >= 0 && *second < 61))
    return std::nullopt;
  const auto days = days_from_civil(*year, *month, *day);
  std::int64_t whole = 0;
  if (!days || !mul(*days, SECONDS_PER_DAY, whole) || !add(whole, *hour * 3'600 + *minute * 60, whole))
    return std::nullopt;
  return static_cast<double>(whole) + *second;
}

}  // namespace

std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (month <= 2 && !add(year, -1, year)) return std::nullopt;
  const std::int64_t era = floor_div(year, 400);
  // The year of the era from the remainder: era * 400 leaves the 64-bit
  // range for the most negative years.
  const std::int64_t yoe = (year % 400 + 400) % 400;
  const std::int64_t m = (month + 9) % 12;
  std::int64_t doy = 0, doe = 0, out = 0;
  if (!add((153 * m + 2) / 5 - 1, day, doy)) return std::nullopt;
  if (!add(yoe * 365 + yoe / 4 - yoe / 100, doy, doe)) return std::nullopt;
  if (!mul(era, 146'097, out) || !add(out, doe, out) || !add(out, -719'468, out)) return std::nullopt;
  return out;
}

Result<double> parse_utc_timestamp(std::string_view text) {
  if (auto seconds = parse_seconds(text)) return *seconds;
  return fail(fmt::format("Not a UTC timestamp: {}", text));
}

std::int64_t truncate_seconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double whole = std::trunc(seconds);
  if (whole >= 9'223'372'036'854'775'808.0) return I64_MAX;
  if (whole < -9'223'372'036'854'775'808.0) return I64_MIN;
  return static_cast<std::int64_t>(whole);
}

std::string format_utc_timestamp(double seconds) {
  return format_whole_seconds(std::isnan(seconds) ? 0 : truncate_seconds(std::floor(seconds)));
}

std::string format_utc_midnight(std::int64_t year, std::int64_t month, std::int64_t day) {
  const auto days = days_from_civil(year, month, day);
  std::int64_t seconds = 0;
  // A date whose midnight leaves the 64-bit range takes the nearest limit,
  // as a seconds value beyond it does.
  if (!days || !mul(*days, SECONDS_PER_DAY, seconds)) seconds = year < 0 ? I64_MIN : I64_MAX;
  return format_whole_seconds(seconds);
}

}  // namespace selka::os_calendars
