// The command line an Exec key of a desktop file starts, read as the
// desktop reads it, for the tests of the entries the program and the
// install write.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace selka::testing {

// The value is a string, its escapes undone by GKeyFile, as GIO and
// dbus-daemon both undo them first. A Desktop Entry file's then has "%%"
// made "%" and the other field codes dropped (no link given); a D-Bus
// service file's has no field codes (desktop_entry false). Both are then
// split by the shell's quoting rules, as GIO and dbus-daemon split them.
// A file or line that cannot be read so is a test failure, and gives
// nothing.
std::vector<std::string> exec_argv(const std::filesystem::path& file, const std::string& group,
                                   bool desktop_entry = true);

}  // namespace selka::testing
