// The page served under the selka-offline scheme.
#pragma once

#include <string>

#include "shell/shell.hpp"

namespace selka::app {

inline constexpr std::string_view kOfflineScheme = "selka-offline";

// Answers every request under the scheme, whatever its address.
shell::SchemeResponse serve_offline_page(const std::string& url);

}  // namespace selka::app
