// The application that the bridge's tests, its load program and its fuzz
// target run on the headless shell: "main" shows https://selka.example/ and
// McpState is registered. With the permission tables registered as well,
// main's page is one the bridge tells about tool calls; without them no
// page is, and every call ends at once with the window text.
#pragma once

#include <memory>
#include <string_view>

#include "config/configuration.hpp"
#include "config/permissions.hpp"
#include "mcp/state.hpp"
#include "shell/shell.hpp"
#include "support/headless_app.hpp"

namespace selka::mcp::testing {

// The bearer token the tests' servers are started with.
inline constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef";

enum class MainPage { Trusted, Untrusted };

inline shell::AppDefinition bridge_definition(MainPage page) {
  shell::AppDefinition def = selka::testing::definition();
  def.setup = [page](shell::ShellHandle app) {
    if (page == MainPage::Trusted) {
      auto configuration = std::make_shared<config::CompiledConfiguration>();
      if (auto permissions = config::build_permissions("selka.example", "https://selka.example/"))
        configuration->permissions = *permissions;
      app.state().put<const config::CompiledConfiguration>(configuration);
    }
    app.state().put<McpState>();
  };
  return def;
}

}  // namespace selka::mcp::testing
