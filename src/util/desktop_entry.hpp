// The Exec quoting of the freedesktop.org files that start the program:
// Desktop Entry files (the autostart entry the program writes, the entry
// the install writes) and D-Bus service files (the search provider's).
// Written once: the install runs it through selka-exec-quote, a tool built
// from this file (packaging/exec_quote.cpp), so the installed files and the
// program's own entry cannot quote a path two ways.
#pragma once

#include <string>
#include <string_view>

namespace selka::util {

// One argument in double quotes, with ", `, $ and \ escaped by a
// backslash: how the Exec quoting of both formats reads a quoted argument,
// once the file's own string escapes (escape_string_value) are undone.
std::string exec_double_quoted(std::string_view arg);

// One argument of a Desktop Entry Exec key: quoted as above only when it
// holds a character the format reserves (or is empty), so that openers that
// take the line's first word as the program still find one whose path
// needs no quotes; "%" doubled, since it starts a field code.
std::string quote_exec_argument(std::string_view arg);

// A Desktop Entry string value with the file format's own escapes, which a
// reader undoes before it looks at the Exec quoting: applied last.
std::string escape_string_value(std::string_view text);

// One argument of a D-Bus service file's Exec key, as the file holds it.
// dbus-daemon reads the file with the Desktop Entry string rules first (it
// knows \s \n \t \r and \\ only, and drops the whole file over any other
// escape, such as the quoting's \$), then splits the value by the shell's
// quoting rules: always quoted as exec_double_quoted does, whatever the path,
// then escaped as a string value. It has no field codes, so "%" stays single.
std::string dbus_exec_argument(std::string_view arg);

}  // namespace selka::util
