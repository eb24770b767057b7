/*
 * Serves one fixed HTML document for the offline scheme, and decides whether a failed main-frame
 * load in "main" should be replaced by the offline page instead of the engine's error page.
 */
#include "environment/offline_page.hpp"

#include "config/window_labels.hpp"
#include "environment/offline_check.hpp"
#include "util/url.hpp"

namespace selka::environment {

// The address is unnamed and unused, so every request under the scheme gets the same response.
shell::SchemeResponse serve_offline_page(const std::string&) {
  shell::SchemeResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  response.body = std::string(OFFLINE_PAGE);
  return response;
}

std::optional<std::string> offline_page_for_failed_load(std::string_view main_url,
                                                        const shell::LoadFailure& failure) {
  if (failure.kind != shell::LoadFailureKind::Network || failure.window_label != config::kMainWindowLabel)
    return std::nullopt;
  auto company = util::Url::parse(main_url);
  auto failed = util::Url::parse(failure.url);
  if (!company || !failed) return std::nullopt;
  // Opaque origins ("null") are all alike and name no company.
  const std::string origin = company->origin();
  // A failure on any origin other than the main URL's gives nothing.
  if (origin == "null" || failed->origin() != origin) return std::nullopt;
  // The failed address, not the main URL, becomes the page's target, so a retry reloads exactly
  // what failed.
  return offline_url(failure.url);
}

}  // namespace selka::environment
