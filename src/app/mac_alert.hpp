// The one-button warning alert used by menu-driven actions.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace selka::app {

// A modal warning with the title as its message, the text as its informative
// text and the single button "OK"; returns once dismissed. Main thread.
void warn(const shell::ShellHandle& app, std::string_view title, std::string_view text);

}  // namespace selka::app
