// The status popup: opened and closed by the page, and brought back after a
// restart when it was left open (a marker file remembers that; its size and
// place are the shell's window-state service's business).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "commands/registry.hpp"
#include "shell/shell.hpp"

namespace selka::windows {

// application_data_dir/status-popup-open; none without that folder.
std::optional<std::filesystem::path> status_popup_marker_path(shell::ShellHandle app);

// Writes the marker ("1") when the popup is now open, removes it otherwise.
// Failures are ignored: the marker only decides a later restore.
void set_status_popup_marker(shell::ShellHandle app, bool open);

Status toggle_status_window(shell::ShellHandle app);
Status restore_status_window(shell::ShellHandle app);

std::vector<commands::CommandDescriptor> status_popup_commands();

}  // namespace selka::windows
