// The application-level page commands that belong to no integration: quit,
// OS information, developer tools and the taskbar overlay, and the table rows
// of every shell command (saving a file and launch at login included).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "shell/shell.hpp"

namespace selka::app {

// The answer of get_os_info, written with its keys in this order.
struct OsInfo {
  std::string platform;
  std::string version;
  std::string hostname;
  std::string locale;
};

// Asks first while any session is open (main window forward, "confirm-quit"
// to every page); otherwise, or with force, ends the application with 0.
void exit_app(shell::ShellHandle app, std::optional<bool> force);

OsInfo get_os_info();

// The system version as get_os_info gives it: one to three dot-separated
// decimal numbers become major.minor.patch; any other value is passed on
// unchanged; no value is "Unknown".
std::string normalize_os_version(std::optional<std::string_view> value);
// VERSION_ID of an os-release file, unquoted; none when the file or the key
// is missing or the value is empty.
std::optional<std::string> read_os_release_version(const std::filesystem::path& file);
// The system's VERSION_ID from /etc/os-release, else /usr/lib/os-release.
std::optional<std::string> system_version_id();
// The user's first preferred language as a language tag ("de-DE"), from
// LANGUAGE, LC_ALL, LC_MESSAGES, then LANG; empty when none is set or the
// locale is "C" or "POSIX".
std::string preferred_language();

Status open_devtools(shell::ShellHandle app);

// Nothing to do on this system; the state is accepted and dropped.
void set_taskbar_overlay(shell::ShellHandle app, std::string state);

// exit_app, get_os_info, open_devtools, set_taskbar_overlay, set_autostart,
// is_autostart_enabled and save_text_file.
std::vector<commands::CommandDescriptor> shell_commands();

}  // namespace selka::app

namespace selka::json {
template <>
struct RecordSpec<app::OsInfo> {
  static constexpr std::string_view name = "OsInfo";
  static const std::vector<Field<app::OsInfo>>& fields();
};
}  // namespace selka::json
