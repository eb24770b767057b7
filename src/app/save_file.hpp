// Saving a text the page hands over to a file the user picks in the save panel.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace selka::app {

// Body of save_text_file: the panel opens on the main thread with the name
// field set to file_name, and the calling thread waits for the user (the
// command runs on the blocking pool).
// Answers the saved path, or none when the user gave no path.
Result<std::optional<std::string>> save_text(shell::ShellHandle app, std::string file_name,
                                             std::string contents);

// Writes the bytes exactly as given to the chosen file. A plain file with one
// name that the user may write is replaced whole (never left half-written);
// anything else is opened for writing with truncation, so a pipe receives
// the text, a hard link stays one and a file the user may not write fails.
// A failure is the system's text, "Permission denied (os error 13)".
Status write_text(const std::filesystem::path& path, std::string_view contents);

}  // namespace selka::app
