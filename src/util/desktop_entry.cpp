/*
 * Builds the Exec argument forms: one double-quoting routine feeds both the Desktop Entry quoting,
 * which adds it only where needed and then doubles "%", and the D-Bus form, which always quotes
 * and then adds the file's string escapes on top.
 */
#include "util/desktop_entry.hpp"

namespace selka::util {

namespace {

// Characters that make the Desktop Entry rules require a quoted argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that must carry a backslash inside a quoted argument.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

}  // namespace

std::string exec_double_quoted(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string quote_exec_argument(std::string_view arg) {
  // An empty argument is quoted too, so it still stands as its own word.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  const std::string word = quote ? exec_double_quoted(arg) : std::string(arg);
  std::string out;
  out.reserve(word.size());
  // Doubling runs after quoting, so a "%" inside quotes is doubled too: a %b becomes "a %%b".
  for (char c : word) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string escape_string_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Quoting comes first, then escaping: a$b becomes "a\$b", then "a\\$b" in the file.
std::string dbus_exec_argument(std::string_view arg) { return escape_string_value(exec_double_quoted(arg)); }

}  // namespace selka::util
