// selka-exec-quote: the install's way to the program's own Exec quoting
// (util/desktop_entry.hpp), so that the installed desktop entry and D-Bus
// service file name the program exactly as its autostart entry does.
//
//   selka-exec-quote desktop <argument>   the argument as a Desktop Entry
//                                         file's Exec value holds it
//   selka-exec-quote dbus <argument>      the argument as a D-Bus service
//                                         file's Exec line holds it
//
// The text goes to stdout as it is, without a line end; a wrong command
// line ends with status 2.
#include <cstdio>
#include <string>
#include <string_view>

#include "util/desktop_entry.hpp"

int main(int argc, char** argv) {
  namespace util = selka::util;
  const std::string_view form = argc == 3 ? argv[1] : "";
  std::string text;
  if (form == "desktop") {
    text = util::escape_string_value(util::quote_exec_argument(argv[2]));
  } else if (form == "dbus") {
    text = util::dbus_exec_argument(argv[2]);
  } else {
    std::fputs("usage: selka-exec-quote desktop|dbus <argument>\n", stderr);
    return 2;
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) return 1;
  return 0;
}
