// The permission check every page call passes before anything else runs,
// and the URL opener's scope check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/permissions.hpp"

namespace selka::shell {
struct CommandCall;
}

namespace selka::config {

// "Command {} not allowed by ACL", with the key exactly as called.
std::string not_allowed_text(std::string_view key);

// The entries of `key` that fit the calling window, web view and frame
// origin, in table order; nothing when none fits (the call is refused).
// The origin is the calling frame's "scheme://host[:port]" as the shell
// reports it, never a value taken from the call's arguments.
std::optional<std::vector<GrantEntry>> match_grants(const PermissionAuthority& authority,
                                                    std::string_view window_label,
                                                    std::string_view webview_label, std::string_view origin,
                                                    std::string_view key);

// The refusal text, or nothing when the call may go on.
std::optional<std::string> check_command(const PermissionAuthority& authority, std::string_view window_label,
                                         std::string_view webview_label, std::string_view origin,
                                         std::string_view key);

// The same for the shell's record of a call (AppDefinition::check_command).
std::optional<std::string> check_command(const PermissionAuthority& authority, const shell::CommandCall& call);

// Whether some grant set of the window (or web view) admits a page of that
// origin, whatever it grants.
bool trusts_origin(const PermissionAuthority& authority, std::string_view window_label, std::string_view webview_label,
                   std::string_view origin);

// The URL opener's scope: a URL is opened only when it matches an allowed
// pattern and no particular program was named. Returns the refusal text
// ("Not allowed to open url " + URL, and " with " + program when one was
// named), or nothing when the opener may go on.
std::optional<std::string> check_open_url(const PermissionAuthority& authority, std::string_view url,
                                          std::optional<std::string_view> program = std::nullopt);

}  // namespace selka::config
