// Single sign-on links handed over by the deep-link service, and the page's
// one read of the links the application was launched with.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace selka::util {
class Url;
}
namespace selka::commands {
struct CommandDescriptor;
}

namespace selka::environment {

// The full text of the last link of the own schemes with the host "auth";
// a link equal to it is ignored. Never cleared.
struct LastSsoDeepLink {
  std::mutex mutex;
  std::optional<std::string> text;
};
extern LastSsoDeepLink LAST_SSO_DEEP_LINK;

// Set for good by the first take_launch_deep_links.
extern std::atomic<bool> HAS_TAKEN_LAUNCH_DEEP_LINKS;

// The service's sign-in callback on the company environment.
inline constexpr std::string_view kSsoCallbackPath = "/auth/sso/callback";

// Acts on one link of the schemes "selka" and "selka2" with the host "auth":
// "main" goes to the sign-in callback with the link's query and comes
// forward. Every other link, a repeat of the previous one, and a text that
// is not a URL are ignored. Any thread.
void forward_sso_deep_link(shell::ShellHandle app, const util::Url& link);
void forward_sso_deep_link(shell::ShellHandle app, std::string_view link);

// The deep-link listener: one batch (a JSON array of URL texts) of links
// opened while the application runs; a batch that does not parse (not an
// array, an element that is not a text or not a URL) is dropped whole,
// otherwise each link goes to forward_sso_deep_link in order.
void handle_deep_link_batch(shell::ShellHandle app, std::string_view payload_json);

// The body of the page command take_launch_deep_links: the launch's links
// once per process (nothing when there are none or they were taken), or the
// deep-link service's error text.
Result<std::optional<std::vector<std::string>>> take_launch_deep_links(
    shell::ShellHandle app);

// Whether a page at this URL is one the permission check trusts in window
// "main": a local page, or one matching a remote origin pattern granted to
// "main". Only such a page's address may carry a sign-in code.
bool trusted_in_main_window(shell::ShellHandle app, const util::Url& url);

// The page commands of this unit.
std::vector<commands::CommandDescriptor> sso_commands();

}  // namespace selka::environment
