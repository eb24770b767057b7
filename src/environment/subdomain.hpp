// The company environment the application loads: a host under the service's
// base domain (or the base domain itself), kept in subdomain.json and chosen
// through the "Subdomain" dialog of the application menu.
#pragma once

#include <string_view>

#include "shell/shell.hpp"
#include "subdomain/subdomain.hpp"

namespace selka::config {
struct CompiledConfiguration;
}

namespace selka::environment::subdomain {

// The stored host and the data folder's files live below the features
// (subdomain/), so that the search index reads them too; their names stay
// reachable here.
using selka::subdomain::current_host;
using selka::subdomain::data_file;
using selka::subdomain::kEmptyMessage;
using selka::subdomain::kFileName;
using selka::subdomain::kNoHomeMessage;
using selka::subdomain::kPortMessage;
using selka::subdomain::normalize;
using selka::subdomain::save;
using selka::subdomain::StoredSubdomain;

// Texts of the dialog.
inline constexpr std::string_view kDialogTitle = "Subdomain";
inline constexpr std::string_view kDialogText =
    "Choose which Selka environment this app loads. Selka restarts and signs out.";
inline constexpr std::string_view kApplyButton = "Apply";
inline constexpr std::string_view kCancelButton = "Cancel";
inline constexpr std::string_view kInvalidTitle = "That is not a Selka address.";
inline constexpr std::string_view kSaveFailedTitle = "Selka could not save the subdomain.";

// Points the configured main URL at the stored company host, unless that is
// the base domain or does not form a URL. Before the shell is built.
void apply_to_config(config::CompiledConfiguration& config);

// The "Subdomain" dialog. Main thread only; elsewhere it does nothing. A
// successful change restarts the application.
void prompt(shell::ShellHandle app);

}  // namespace selka::environment::subdomain
