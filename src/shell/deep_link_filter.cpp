/*
 * Finds the deep links in a command line and keeps one application's links for any thread. The
 * launch's links are fixed when the service is built, while open() replaces the current links
 * under the mutex and then hands the JSON batch to the main window's pages and to each listener.
 */
#include "shell/deep_link_filter.hpp"

#include <algorithm>

#include "json/record.hpp"
#include "util/ascii.hpp"
#include "util/url.hpp"

namespace selka::shell {

namespace {

// Without a configuration there are no schemes, so no argument is ever taken for a link.
std::vector<std::string> configured_schemes(const AppDefinition& def) {
  return def.config ? def.config->deep_link_schemes : std::vector<std::string>{};
}

std::optional<std::vector<std::string>> some(const std::vector<std::string>& links) {
  if (links.empty()) return std::nullopt;
  return links;
}

}  // namespace

std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto url = util::Url::parse(args[i]);
    if (!url) continue;
    const bool configured = std::ranges::any_of(
        schemes, [&](const std::string& scheme) { return util::iequals_ascii(scheme, url->scheme()); });
    if (configured) links.push_back(url->href());
  }
  return links;
}

std::string deep_link_batch(const std::vector<std::string>& links) {
  json::Value batch = json::Value::array();
  for (const auto& link : links) batch.push_back(link);
  return json::write_compact(batch);
}

// schemes_ is declared before launch_, so it is already filled when launch_ is computed from it.
DeepLinkService::DeepLinkService(const AppDefinition& def)
    : schemes_(configured_schemes(def)),
      main_label_(def.config ? def.config->main_window.label : std::string()),
      launch_(deep_links_in(def.args, schemes_)),
      current_(launch_) {}

std::optional<std::vector<std::string>> DeepLinkService::launch_links() const { return some(launch_); }

std::optional<std::vector<std::string>> DeepLinkService::current_links() const {
  std::lock_guard lock(m_);
  return some(current_);
}

void DeepLinkService::listen(std::function<void(std::string payload_json)> listener) {
  std::lock_guard lock(m_);
  listeners_.push_back(std::move(listener));
}

// A copy is handed out so that open() calls the listeners without m_ held, and a listener may call
// listen() without blocking on its own lock.
std::vector<std::function<void(std::string)>> DeepLinkService::listeners() const {
  std::lock_guard lock(m_);
  return listeners_;
}

void DeepLinkService::open(const ShellHandle& app, const std::vector<std::string>& args) {
  auto links = deep_links_in(args, schemes_);
  // Arguments with no link leave the current links as they were.
  if (links.empty()) return;
  // Kept before anyone hears of them: a page that asks for the current links
  // on the event gets these.
  {
    std::lock_guard lock(m_);
    current_ = links;
  }
  const std::string batch = deep_link_batch(links);
  if (!main_label_.empty()) (void)app.send_window_event(main_label_, kDeepLinkEvent, batch);
  for (const auto& listener : listeners()) listener(batch);
}

}  // namespace selka::shell
