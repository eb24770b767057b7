// The display text of an operating-system error, in the form the commands
// print: "Permission denied (os error 13)".
#pragma once

#include <string>
#include <system_error>

namespace selka::util {

// "<strerror text> (os error N)".
std::string os_error_text(int errnum);
// The same for an errno-valued code (system or generic category); any other
// category gives its own message.
std::string os_error_text(const std::error_code& ec);

// The calling thread's errno as a code of the system category.
std::error_code last_os_error();

}  // namespace selka::util
