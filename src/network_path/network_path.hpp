// Tells the page when the network path becomes usable again or the
// interfaces of a usable path change ("network-did-change" to main).
#pragma once

#include <optional>
#include <string>

#include "platform/network_path/network_path.hpp"
#include "runtime/sync.hpp"
#include "shell/shell.hpp"

namespace selka::network_path {

inline constexpr std::string_view kUnsatisfied = "unsatisfied";

// The newest path's signature; absent until the first path arrives.
extern runtime::Poisonable<std::optional<std::string>> LAST_PATH;

// "name:type" per interface joined with ",", in the path's order, for a
// satisfied path; "unsatisfied" for any other.
std::string path_signature(const platform::network_path::Path& path);

// The rule alone: whether going from `previous` (none before the first path)
// to `next` is reported.
bool is_change_reported(const std::optional<std::string>& previous, const std::string& next);

// Stores the path's signature in LAST_PATH and answers whether the page is
// told.
bool is_reportable_change(const platform::network_path::Path& path);

// Starts the installed path monitor; its paths reach the page from the
// monitor's thread. Nothing is reported when it cannot start.
void init(shell::ShellHandle app);

}  // namespace selka::network_path
