#include "util/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace selka::util {
namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); accept either.
[[maybe_unused]] const char* pick(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* pick(int, const char* buffer) { return buffer; }

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256] = {};
  const char* text = pick(strerror_r(errnum, buf, sizeof buf), buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

}  // namespace selka::util
