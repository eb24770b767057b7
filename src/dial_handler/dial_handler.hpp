// Whether the program is the desktop's default handler for telephone links
// ("tel", "callto", "sip"), and making it that handler.
//
// The configured identifier ("com.drennet.selka") names the program; on the
// desktop the program is its desktop entry, whose desktop id is the
// identifier with ".desktop" after it ("com.drennet.selka.desktop"). A
// handler is the program when its desktop id, without that suffix, equals the
// identifier with the letters A to Z taken as a to z (nothing else folded).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace selka::dial_handler {

// Every status list and every registration walks the schemes in this order.
inline constexpr std::array<std::string_view, 3> SCHEMES = {"tel", "callto", "sip"};

struct DialSchemeStatus {
  std::string scheme;
  bool is_default = false;
};

struct DialHandlerStatus {
  bool is_supported = true;
  std::vector<DialSchemeStatus> schemes;
};

// Keys in this order: isSupported, schemes (each scheme, isDefault).
json::Value to_json(const DialHandlerStatus& status);

// The desktop id of the entry of the program with that identifier.
std::string desktop_id_for(std::string_view identifier);
// Whether the handler with that desktop id is the program of the identifier.
bool is_program_handler(std::string_view desktop_id, std::string_view identifier);

// What the desktop answers now, one entry per scheme of SCHEMES. Never fails.
std::vector<DialSchemeStatus> scheme_statuses(std::string_view identifier);
DialHandlerStatus current_status(std::string_view identifier);

// The identifier of the program's configuration.
std::string configured_identifier(const shell::ShellHandle& app);

// The page's text when the desktop refuses the program for a scheme.
std::string refusal_text(std::string_view scheme, int status);

std::vector<commands::CommandDescriptor> commands();

}  // namespace selka::dial_handler

namespace selka {

// The two page commands' bodies. Both run on a worker, never on the main
// thread, and keep nothing between calls.
dial_handler::DialHandlerStatus get_dial_handler_status(const shell::ShellHandle& app);
// Outside an install "not-installed" and nothing is written; else the
// program becomes the handler of "tel", "callto" and "sip" in that order,
// the first refusal ending it (the schemes before it stay, the rest are not
// tried); then the status as the desktop answers it afresh.
Result<dial_handler::DialHandlerStatus> set_default_dial_handler(const shell::ShellHandle& app);

}  // namespace selka
