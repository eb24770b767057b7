// Tray icons reach the indicator host as image files: the icon a page gave
// is written as a PNG into the tray's folder before the backend shows it.
#pragma once

#include "shell_plugins/context.hpp"

namespace selka::shell_plugins {

// Writes the icon's file when the icon changed, then creates or updates the
// tray icon through the backend. Main thread, lock not held.
Status apply_tray(Call& c, TrayIcon& tray);

// The folder for icon files when the page chose none: a private folder in
// $XDG_RUNTIME_DIR, else in the temporary folder, made 0700 and checked to
// be the user's own.
Result<std::filesystem::path> default_tray_folder(const std::string& identifier);

// At exit, once nothing shows the tray icons any more: the icon files written
// for them go, and the default folder with them when that leaves it empty.
// Main thread, lock not held.
void remove_tray_files(ServiceState& state, const std::string& identifier);

}  // namespace selka::shell_plugins
