// Fuzz target for the calendar timestamp reader, which reads the page's
// range texts: any bytes are read without fault; a refusal names the whole
// text; an accepted text gives a finite value whose written form reads back
// to the same whole second (years from 0 up); and the day arithmetic takes
// any three numbers without overflow.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "os_calendars/timestamps.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selka::os_calendars;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = parse_utc_timestamp(text);
  if (!read) {
    check(read.error() == "Not a UTC timestamp: " + std::string(text));
  } else {
    check(std::isfinite(*read));
    const std::string written = format_utc_timestamp(*read);
    auto again = parse_utc_timestamp(written);
    if (written[0] != '-') {
      check(again.has_value());
      check(*again == std::floor(*read));
    } else {
      check(!again.has_value());
    }
  }
  if (size >= 24) {
    std::int64_t y, m, d;
    std::memcpy(&y, data, 8);
    std::memcpy(&m, data + 8, 8);
    std::memcpy(&d, data + 16, 8);
    m = 1 + static_cast<std::int64_t>(static_cast<std::uint64_t>(m) % 12);
    (void)days_from_civil(y, m, d);
    (void)format_utc_midnight(y, m, d);
    double seconds;
    std::memcpy(&seconds, data, 8);
    check(!format_utc_timestamp(seconds).empty());
  }
  return 0;
}
