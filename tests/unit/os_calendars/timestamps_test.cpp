// The timestamp grammar, the day arithmetic and the writer: the accepted
// and refused forms, the day numbers against the C library, round trips,
// and inputs whose arithmetic would leave the 64-bit range.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <random>

#include "os_calendars/timestamps.hpp"

namespace selka::os_calendars {
namespace {

struct Accepted {
  std::string text;
  double seconds;
};

TEST(Timestamps, AcceptedFormsReadToTheirSeconds) {
  const std::vector<Accepted> cases = {
      {"2024-06-01T00:00:00Z", 1'717'200'000},
      {"2024-06-01T12:30:45Z", 1'717'245'045},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-6-1T9:5:7Z", 1'717'232'707},
      {"+2024-06-01T+09:05:07Z", 1'717'232'707},
      {"2024-06-01T-0:00:00Z", 1'717'200'000},
      {"2024-06-01T00:-0:-0Z", 1'717'200'000},
      {"0002024-006-001T009:005:007Z", 1'717'232'707},
      {"2024-02-30T00:00:00Z", 1'709'251'200},
      {"2023-04-31T00:00:00Z", 1'682'899'200},
      {"2023-02-29T00:00:00Z", 1'677'628'800},  // 2023-03-01
      {"2016-12-31T23:59:60Z", 1'483'228'800},
      {"2016-12-31T23:59:60.5Z", 1'483'228'800.5},
      {"2024-06-01T00:00:05.75Z", 1'717'200'005.75},
      {"2024-06-01T00:00:1e1Z", 1'717'200'010},
      {"2024-06-01T00:00:1E+1Z", 1'717'200'010},
      {"2024-06-01T00:00:5.Z", 1'717'200'005},
      {"2024-06-01T00:00:.5Z", 1'717'200'000.5},
      {"2024-06-01T00:00:+5Z", 1'717'200'005},
      {"2024-06-01T00:00:-0Z", 1'717'200'000},
      {"2024-06-01T00:00:-0.0e5Z", 1'717'200'000},
      {"2024-06-01T00:00:60.999Z", 1'717'200'060.999},
      // Too small to be told from zero: reads as zero, as the conversion does.
      {"2024-06-01T00:00:1e-400Z", 1'717'200'000},
      {"1969-12-31T23:59:59Z", -1},
      {"0000-03-01T00:00:00Z", -62'162'035'200},
  };
  for (const auto& c : cases) {
    auto r = parse_utc_timestamp(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_DOUBLE_EQ(*r, c.seconds) << c.text;
  }
}

TEST(Timestamps, RefusedFormsNameTheWholeText) {
  const std::vector<std::string> refused = {
      "",
      "Z",
      "2024-06-01T00:00:00",
      "2024-06-01T00:00:00z",
      "2024-06-01t00:00:00Z",
      "2024-06-01T00:00:00+02:00",
      "2024-06-01T00:00:00+02:00Z",
      "2024-06-01T00:00:00ZZ",
      " 2024-06-01T00:00:00Z",
      "2024-06-01T00:00:00 Z",
      "2024-06-01 T00:00:00Z",
      "2024-06-01T 00:00:00Z",
      "2024-06-01T00:00: 5Z",
      "\t2024-06-01T00:00:00Z",
      "2024-06T00:00:00Z",
      "2024-06-01-02T00:00:00Z",
      "-2024-06-01T00:00:00Z",
      "2024--01T00:00:00Z",
      "2024-06-01-T00:00:00Z",
      "2024-06-01T00:00Z",
      "2024-06-01T00:00:00:00Z",
      "2024-06-01T:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-06-00T00:00:00Z",
      "2024-06-32T00:00:00Z",
      "2024-06-01T24:00:00Z",
      "2024-06-01T-1:00:00Z",
      "2024-06-01T00:60:00Z",
      "2024-06-01T00:00:-1Z",
      "2024-06-01T00:00:-0.5Z",
      "2024-06-01T00:00:61Z",
      "2024-06-01T00:00:61.0Z",
      "2024-06-01T00:00:nanZ",
      "2024-06-01T00:00:NaNZ",
      "2024-06-01T00:00:infZ",
      "2024-06-01T00:00:-InfinityZ",
      "2024-06-01T00:00:1e400Z",
      // Hex floats, which some text-to-double conversions would take.
      "2024-06-01T00:00:0x1p3Z",
      "2024-06-01T00:00:0x10Z",
      "0x7E8-06-01T00:00:00Z",
      // Not numbers as the grammar has them.
      "2024-06-01T00:00:.Z",
      "2024-06-01T00:00:5..0Z",
      "2024-06-01T00:00:1eZ",
      "2024-06-01T00:00:1e+Z",
      "2024-06-01T00:00:+-5Z",
      "2024-06-01T+-9:00:00Z",
      "+-2024-06-01T00:00:00Z",
      "++2024-06-01T00:00:00Z",
      "2024-+-06-01T00:00:00Z",
      "2024-06-01T+:00:00Z",
      "2024-06-01T1_0:00:00Z",
      "２０２４-06-01T00:00:00Z",
      // Pieces beyond 64 bits.
      "9223372036854775808-01-01T00:00:00Z",
      "99999999999999999999999-01-01T00:00:00Z",
      "2024-18446744073709551617-01T00:00:00Z",
      "2024-06-01T9223372036854775808:00:00Z",
      "2024-06-01T00:-9223372036854775809:00Z",
      // A year that fits but whose seconds do not: refused, never wrapped.
      "9223372036854775807-12-31T23:59:59Z",
      "9223372036854775807-01-01T00:00:00Z",
      "300000000000-01-01T00:00:00Z",
  };
  for (const auto& text : refused) {
    auto r = parse_utc_timestamp(text);
    ASSERT_FALSE(r.has_value()) << "accepted: " << text << " as " << *r;
    EXPECT_EQ(r.error(), "Not a UTC timestamp: " + text);
  }
}

TEST(Timestamps, TheLargestYearsWhoseSecondsFitStillRead) {
  // 292277026596-12-04T15:30:07Z is the last second of the signed range.
  auto last = parse_utc_timestamp("292277026596-12-04T15:30:07Z");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, static_cast<double>(std::numeric_limits<std::int64_t>::max()));
  // The second is added to the whole minutes as a double, beyond the
  // integers' range without harm; the day after does not fit as an integer.
  EXPECT_TRUE(parse_utc_timestamp("292277026596-12-04T15:30:59Z").has_value());
  EXPECT_FALSE(parse_utc_timestamp("292277026596-12-04T15:31:00Z").has_value());
  EXPECT_FALSE(parse_utc_timestamp("292277026596-12-05T00:00:00Z").has_value());
}

TEST(Timestamps, DayNumbersMatchTheCLibraryForEveryDayFrom1900To2100) {
  std::tm tm{};
  tm.tm_year = 0;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  std::int64_t expected = timegm(&tm) / 86'400;
  int checked = 0;
  for (int year = 1900; year <= 2100; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        std::tm probe{};
        probe.tm_year = year - 1900;
        probe.tm_mon = month - 1;
        probe.tm_mday = day;
        const std::time_t t = timegm(&probe);
        if (probe.tm_mday != day) continue;  // not a day of this month
        ASSERT_EQ(days_from_civil(year, month, day), t / 86'400) << year << "-" << month << "-" << day;
        ASSERT_EQ(t / 86'400, expected) << "days are consecutive";
        ++expected;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 73'414);
}

TEST(Timestamps, DaysPastTheMonthCountOnAndOverflowIsRefused) {
  EXPECT_EQ(days_from_civil(2023, 2, 31), days_from_civil(2023, 3, 3));
  EXPECT_EQ(days_from_civil(2024, 2, 30), days_from_civil(2024, 3, 1));
  EXPECT_EQ(days_from_civil(2024, 12, 32), days_from_civil(2025, 1, 1));
  EXPECT_EQ(days_from_civil(0, 1, 1), -719'528);
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719'529);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(days_from_civil(max, 12, 31), std::nullopt);
  EXPECT_EQ(days_from_civil(min, 1, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(min, 3, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(2024, 1, max), std::nullopt);
}

struct Written {
  double seconds;
  std::string text;
};

TEST(Timestamps, WriterPadsTruncatesAndClamps) {
  const double max = 9'223'372'036'854'775'807.0;
  const std::vector<Written> cases = {
      {1'717'245'045, "2024-06-01T12:30:45Z"},
      {1'717'245'045.9, "2024-06-01T12:30:45Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-0.5, "1969-12-31T23:59:59Z"},
      {-1.5, "1969-12-31T23:59:58Z"},
      {-62'162'035'200, "0000-03-01T00:00:00Z"},
      {-62'193'657'600, "-001-03-01T00:00:00Z"},
      {-62'319'888'000, "-005-03-01T00:00:00Z"},
      {327'408'480'000, "12345-03-01T00:00:00Z"},
      {-62'004'268'800 + 6 * 3'600, "0005-03-01T06:00:00Z"},
      {std::nan(""), "1970-01-01T00:00:00Z"},
      {max * 4, "292277026596-12-04T15:30:07Z"},
      {std::numeric_limits<double>::infinity(), "292277026596-12-04T15:30:07Z"},
      {-std::numeric_limits<double>::infinity(), "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.seconds), c.text) << std::fixed << c.seconds;
  EXPECT_EQ(format_utc_midnight(2024, 3, 10), "2024-03-10T00:00:00Z");
  EXPECT_EQ(format_utc_midnight(2024, 2, 30), "2024-03-01T00:00:00Z");
  EXPECT_EQ(format_utc_midnight(2024, 12, 32), "2025-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_midnight(5, 1, 1), "0005-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_midnight(std::numeric_limits<std::int64_t>::max(), 1, 1), "292277026596-12-04T15:30:07Z");
}

TEST(Timestamps, WrittenTextsReadBackToTheirWholeSeconds) {
  std::mt19937_64 rng(20240601);
  // Whole seconds a double holds exactly (about 285 million years either
  // side of the epoch), half of them with a fraction.
  const std::int64_t exact = std::int64_t{1} << 53;
  std::uniform_int_distribution<std::int64_t> whole(-exact + 1, exact - 1);
  std::uniform_int_distribution<std::int64_t> near(-320'000'000'000, 320'000'000'000);
  std::uniform_real_distribution<double> fraction(0, 0.999);
  int read_back = 0;
  for (int i = 0; i < 20'000; ++i) {
    const double seconds =
        i % 2 ? static_cast<double>(whole(rng)) : static_cast<double>(near(rng)) + fraction(rng);
    const std::string text = format_utc_timestamp(seconds);
    auto back = parse_utc_timestamp(text);
    // A year before year 0 is written with a minus sign, which the reader's
    // hyphen-split date cannot hold: those are refused, never misread.
    if (text[0] == '-') {
      EXPECT_FALSE(back.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, std::floor(seconds)) << text;
    EXPECT_EQ(format_utc_timestamp(*back), text);
    ++read_back;
  }
  EXPECT_GT(read_back, 9'000);
}

TEST(Timestamps, TextsOverTheWholeRangeReadBackToTheNearestDouble) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> wide(0, std::numeric_limits<std::int64_t>::max());
  for (int i = 0; i < 5'000; ++i) {
    const double seconds = static_cast<double>(wide(rng));
    const std::string text = format_utc_timestamp(seconds);
    auto back = parse_utc_timestamp(text);
    ASSERT_TRUE(back.has_value()) << text;
    // The whole minutes and the second are added as doubles: within two
    // units in the last place.
    EXPECT_LE(std::abs(*back - seconds), 2 * (std::nextafter(seconds, INFINITY) - seconds)) << text;
  }
}

}  // namespace
}  // namespace selka::os_calendars
