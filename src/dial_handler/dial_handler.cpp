/*
 * Reports and changes whether this program is the desktop's default handler for the schemes in
 * SCHEMES. The identifier comes from the registered configuration or the shipped fallback. The
 * desktop id is that identifier plus ".desktop". Status asks the default_apps facility for each
 * scheme's handler and compares it with the program. Setting writes the handler scheme by scheme,
 * then asks the desktop again. Both page commands run on the blocking pool and share no state
 * between calls.
 */
#include "dial_handler/dial_handler.hpp"

#include <fmt/format.h>

#include "config/configuration.hpp"
#include "json/record.hpp"
#include "notifications/notifications.hpp"
#include "platform/facilities.hpp"
#include "platform/default_apps/default_apps.hpp"
#include "util/ascii.hpp"

namespace selka::dial_handler {

namespace {

// Removed before comparing, and appended when registering, so the two directions agree on one
// suffix.
constexpr std::string_view kDesktopSuffix = ".desktop";
// The shipped identity, for an application started without the program's
// configuration (the shell's own test applications).
constexpr std::string_view kShippedIdentifier = "com.drennet.selka";

}  // namespace

json::Value to_json(const DialHandlerStatus& status) {
  json::Value schemes = json::Value::array();
  for (const auto& s : status.schemes) {
    json::Value entry = json::Value::object();
    entry["scheme"] = s.scheme;
    entry["isDefault"] = s.is_default;
    schemes.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["isSupported"] = status.is_supported;
  out["schemes"] = std::move(schemes);
  return out;
}

std::string desktop_id_for(std::string_view identifier) { return std::string(identifier) + std::string(kDesktopSuffix); }

bool is_program_handler(std::string_view desktop_id, std::string_view identifier) {
  // Desktop ids always end in ".desktop" (the desktop loads no other file);
  // the identifier is what stands before it.
  if (desktop_id.ends_with(kDesktopSuffix)) desktop_id.remove_suffix(kDesktopSuffix.size());
  // The comparison folds ASCII letters only. For example, "Foo.desktop" against identifier "foo"
  // is true, while "foo-2.desktop" is false.
  return util::iequals_ascii(desktop_id, identifier);
}

std::vector<DialSchemeStatus> scheme_statuses(std::string_view identifier) {
  auto desktop = platform::facilities()->default_apps;
  std::vector<DialSchemeStatus> out;
  out.reserve(SCHEMES.size());
  for (std::string_view scheme : SCHEMES) {
    auto handler = desktop->default_handler(std::string(scheme));
    // A scheme with no handler at all counts as not default rather than as an error.
    out.push_back({std::string(scheme), handler && is_program_handler(*handler, identifier)});
  }
  return out;
}

// is_supported is always true here; the per-scheme entries carry the real answer.
DialHandlerStatus current_status(std::string_view identifier) { return {true, scheme_statuses(identifier)}; }

std::string configured_identifier(const shell::ShellHandle& app) {
  // Without a registered configuration, the shipped identifier is used, so the status and
  // registration still name an entry.
  if (auto config = config::registered(app)) return config->identity.identifier;
  return std::string(kShippedIdentifier);
}

std::string refusal_text(std::string_view scheme, int status) {
  return fmt::format("The desktop refused Selka as the {} handler (status {})", scheme, status);
}

std::vector<commands::CommandDescriptor> commands() {
  using commands::Handle;
  using commands::make_command;
  using commands::Mode;
  std::vector<commands::CommandDescriptor> rows;
  // The desktop's answers read and write files: on the blocking pool.
  rows.push_back(make_command(
      "get_dial_handler_status", Mode::Blocking,
      [](const shell::ShellHandle& app) { return to_json(selka::get_dial_handler_status(app)); }, Handle{}));
  rows.push_back(make_command(
      "set_default_dial_handler", Mode::Blocking,
      [](const shell::ShellHandle& app) -> Result<json::Value> {
        auto status = selka::set_default_dial_handler(app);
        if (!status) return std::unexpected(status.error());
        return to_json(*status);
      },
      Handle{}));
  return rows;
}

}  // namespace selka::dial_handler

namespace selka {

dial_handler::DialHandlerStatus get_dial_handler_status(const shell::ShellHandle& app) {
  return dial_handler::current_status(dial_handler::configured_identifier(app));
}

Result<dial_handler::DialHandlerStatus> set_default_dial_handler(const shell::ShellHandle& app) {
  const std::string identifier = dial_handler::configured_identifier(app);
  const std::string desktop_id = dial_handler::desktop_id_for(identifier);
  auto desktop = platform::facilities()->default_apps;
  for (std::string_view scheme : dial_handler::SCHEMES) {
    // Checked before every scheme, so outside an install the first write is never reached.
    if (!notifications::is_bundled()) return fail("not-installed");
    const int status = desktop->set_default_handler(std::string(scheme), desktop_id);
    // The text names the scheme and the desktop's code. For example, "sip" with status 2 reads
    // "...as the sip handler (status 2)".
    if (status != 0) return std::unexpected(dial_handler::refusal_text(scheme, status));
  }
  // Asks the desktop again instead of assuming success, so the page sees what was actually stored.
  return dial_handler::current_status(identifier);
}

}  // namespace selka
