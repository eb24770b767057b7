#include "environment/sso.hpp"

#include "commands/registry.hpp"
#include "config/access.hpp"
#include "config/configuration.hpp"
#include "config/window_labels.hpp"
#include "json/record.hpp"
#include "util/url.hpp"
#include "windows/main_window.hpp"

namespace selka::environment {

LastSsoDeepLink LAST_SSO_DEEP_LINK;
std::atomic<bool> HAS_TAKEN_LAUNCH_DEEP_LINKS{false};

namespace {

constexpr std::string_view kTakeLaunchDeepLinks = "take_launch_deep_links";

bool is_sso_link(const util::Url& link) {
  if (link.scheme() != "selka" && link.scheme() != "selka2") return false;
  // Hosts of these schemes keep their case: "AUTH" is not "auth".
  return link.host() && *link.host() == "auth";
}

// True when the link differs from the previous one; remembers it either way.
bool remember_unless_repeated(const std::string& text) {
  std::lock_guard lock(LAST_SSO_DEEP_LINK.mutex);
  const bool repeated = LAST_SSO_DEEP_LINK.text == text;
  LAST_SSO_DEEP_LINK.text = text;
  return !repeated;
}

// The address the callback is built on: the page in "main" when it is an
// https page the permission check trusts there, else the configured main URL.
std::optional<util::Url> callback_base(const shell::ShellHandle& app, const shell::ShellWindow& main) {
  if (auto current = main.url()) {
    auto url = util::Url::parse(*current);
    if (url && url->scheme() == "https" && trusted_in_main_window(app, *url)) return url;
  }
  auto config = config::registered(app);
  if (!config) return std::nullopt;
  return util::Url::parse(config->build.main_url);
}

}  // namespace

bool trusted_in_main_window(shell::ShellHandle app, const util::Url& url) {
  auto config = config::registered(app);
  if (!config || !config->permissions) return false;
  // The page's origin as the web engine would report it, put to the same
  // check its calls pass: may it use the sign-in links' own command from
  // "main"? That holds exactly for local pages and the remote patterns
  // granted to "main".
  return !config::check_command(*config->permissions, config::kMainWindowLabel, config::kMainWindowLabel,
                                url.origin(), kTakeLaunchDeepLinks)
              .has_value();
}

void forward_sso_deep_link(shell::ShellHandle app, const util::Url& link) {
  if (!is_sso_link(link)) return;
  if (!remember_unless_repeated(link.href())) return;
  auto main = app.get_window(config::kMainWindowLabel);
  if (!main) return;
  auto callback = callback_base(app, *main);
  if (!callback) return;
  callback->set_path(kSsoCallbackPath);
  if (link.query()) callback->set_query(std::string_view(*link.query()));
  else callback->set_query(std::nullopt);
  callback->set_fragment(std::nullopt);
  (void)main->navigate(callback->href());
  windows::show_main_window_impl(app);
}

void forward_sso_deep_link(shell::ShellHandle app, std::string_view link) {
  if (auto url = util::Url::parse(link)) forward_sso_deep_link(std::move(app), *url);
}

void handle_deep_link_batch(shell::ShellHandle app, std::string_view payload_json) {
  auto payload = json::parse(payload_json);
  if (!payload || !payload->is_array()) return;
  std::vector<util::Url> links;
  links.reserve(payload->size());
  for (const auto& element : *payload) {
    if (!element.is_string()) return;
    auto url = util::Url::parse(element.get_ref<const std::string&>());
    if (!url) return;  // one bad link drops the whole batch
    links.push_back(std::move(*url));
  }
  for (const auto& link : links) forward_sso_deep_link(app, link);
}

Result<std::optional<std::vector<std::string>>> take_launch_deep_links(
    shell::ShellHandle app) {
  // Used up by the first call, whatever it finds.
  if (HAS_TAKEN_LAUNCH_DEEP_LINKS.exchange(true)) return std::nullopt;
  // The launch's links, whatever later starts handed over.
  auto current = app->deep_link_launch();
  if (!current) return std::unexpected(current.error());
  if (!*current || (*current)->empty()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& link : **current) {
    auto url = util::Url::parse(link);
    texts.push_back(url ? url->href() : link);
  }
  return texts;
}

std::vector<commands::CommandDescriptor> sso_commands() {
  using namespace commands;
  return {make_command(kTakeLaunchDeepLinks, Mode::Sync, &take_launch_deep_links, Handle{})};
}

}  // namespace selka::environment
