// UTC timestamp texts as the page exchanges them ("2024-06-01T12:30:45Z"):
// reading, writing and the day arithmetic under both. Pure functions on the
// proleptic Gregorian calendar, no time-zone data, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace selka::os_calendars {

// Days since 1970-01-01 of a date, years counted astronomically (year 0 is
// the year before year 1). The month must lie in 1..12; a day beyond the
// length of its month counts on into the next month. Empty when the day
// number does not fit in 64 bits.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// Seconds since the epoch, fractions kept, of a timestamp text; fails with
// "Not a UTC timestamp: " and the text as given.
Result<double> parse_utc_timestamp(std::string_view text);

// The timestamp text of a seconds value, the fraction dropped (floor). A
// value beyond the 64-bit range takes the nearest limit; not-a-number is 0.
std::string format_utc_timestamp(double seconds);

// 00:00:00 UTC of a date, a day past its month's end carried on.
std::string format_utc_midnight(std::int64_t year, std::int64_t month, std::int64_t day);

// A seconds value cut toward zero to a whole number, clamped to the 64-bit
// range (not-a-number is 0).
std::int64_t truncate_seconds(double seconds);

}  // namespace selka::os_calendars
