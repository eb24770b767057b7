// Looking for a newer version in the background, and the page's commands to
// check for one and to install it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "shell/shell.hpp"

namespace selka::app {

// Time between the end of one background attempt and the start of the next.
inline constexpr std::chrono::seconds kUpdateCheckInterval{1800};

// Texts of install_app_update, also used by support_apply_update.
inline constexpr std::string_view kCallActiveUpdateBlocked = "Call active; update blocked";
inline constexpr std::string_view kNoUpdateAvailable = "No update available";

// The background task: checks at once and then kUpdateCheckInterval after
// each attempt, until it has broadcast "update-available" once. Failures are
// swallowed. Started once by setup_application.
void spawn_update_check(shell::ShellHandle app);

// The new version, or none when there is no newer one.
Result<std::optional<std::string>> check_for_app_update(shell::ShellHandle app);

// Downloads, verifies and installs the newer version, then restarts; refused
// while any session is open (tested at the start and again just before the
// installation). Returns only with an error.
Status install_app_update(shell::ShellHandle app);

// check_for_app_update and install_app_update.
std::vector<commands::CommandDescriptor> update_commands();

}  // namespace selka::app
