// Single sign-on links handed over by the deep-link service.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace selka::app {

// Acts on one link of the application's own schemes with the host "auth":
// the main window goes to the service's sign-in callback and comes forward.
// Any thread.
void forward_sso_deep_link(shell::ShellHandle app, std::string_view link);

// The deep-link listener: one batch (a JSON array of URL texts) of links
// opened while the application runs; a batch that does not parse is dropped
// whole, otherwise each link goes to forward_sso_deep_link in order.
void handle_deep_link_batch(shell::ShellHandle app, std::string_view payload_json);

}  // namespace selka::app
