// The company environment the application loads: a host under the service's
// base domain (or the base domain itself), kept in subdomain.json and chosen
// through the "Subdomain" dialog of the application menu.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace selka::config {
struct CompiledConfiguration;
}

namespace selka::environment::subdomain {

// What subdomain.json holds.
struct StoredSubdomain {
  std::string host;
};

inline constexpr std::string_view kFileName = "subdomain.json";

// Texts the user sees.
inline constexpr std::string_view kEmptyMessage = "Enter a subdomain, for example test.";
inline constexpr std::string_view kPortMessage = "Leave the port out \u2014 Selka always uses https.";
inline constexpr std::string_view kDialogTitle = "Subdomain";
inline constexpr std::string_view kDialogText =
    "Choose which Selka environment this app loads. Selka restarts and signs out.";
inline constexpr std::string_view kApplyButton = "Apply";
inline constexpr std::string_view kCancelButton = "Cancel";
inline constexpr std::string_view kInvalidTitle = "That is not a Selka address.";
inline constexpr std::string_view kSaveFailedTitle = "Selka could not save the subdomain.";
inline constexpr std::string_view kNoHomeMessage = "No home directory";

// A file of the application-data folder by name; nothing when no folder can
// be named (neither XDG_DATA_HOME nor HOME). Nothing is created or checked.
// Any thread.
std::optional<std::filesystem::path> data_file(std::string_view name);

// Turns what the user typed into a company host, or the message that says
// why it is not one.
Result<std::string> normalize(std::string_view input);

// The company host from subdomain.json, read and normalised on every call;
// the base domain whenever that fails. Any thread.
std::string current_host();

// Writes subdomain.json whole (temporary file, then rename); the message of
// a failure otherwise.
Status save(std::string_view host);

// Points the configured main URL at the stored company host, unless that is
// the base domain or does not form a URL. Before the shell is built.
void apply_to_config(config::CompiledConfiguration& config);

// The "Subdomain" dialog. Main thread only; elsewhere it does nothing. A
// successful change restarts the application.
void prompt(shell::ShellHandle app);

}  // namespace selka::environment::subdomain
