#include "environment/subdomain.hpp"

#include "config/configuration.hpp"
#include "config/permissions.hpp"
#include "selka_build_config.hpp"
#include "spotlight/spotlight.hpp"
#include "util/url.hpp"

namespace selka::environment::subdomain {

void apply_to_config(config::CompiledConfiguration& config) {
  if (config.build.main_url.empty() || !util::Url::parse(config.build.main_url)) return;
  const std::string host = current_host();
  if (host == BASE_DOMAIN) return;
  auto url = util::Url::parse("https://" + host);
  if (!url) return;
  config.build.main_url = url->href();
  // The company environment's pages are the local ones for the permission
  // check, so its idea of the main URL moves along.
  if (config.permissions) config.permissions = config::with_main_url(*config.permissions, config.build.main_url);
}

void prompt(shell::ShellHandle app) {
  if (!app || !app.is_main_thread()) return;
  const std::string current = current_host();
  std::string field = current;
  while (true) {
    auto entered = app->prompt_text(std::string(kDialogTitle), std::string(kDialogText), field,
                                    std::string(kApplyButton), std::string(kCancelButton));
    if (!entered) return;
    auto host = normalize(*entered);
    if (!host) {
      app->alert_warning(std::string(kInvalidTitle), host.error());
      field = std::move(*entered);  // the user's own text, not a normalised one
      continue;
    }
    if (*host == current) return;
    if (auto saved = save(*host); !saved) {
      app->alert_warning(std::string(kSaveFailedTitle), saved.error());
      return;
    }
    // The search index holds the old company's items: they go before the
    // restart, and the marker keeps the wipe pending until it is confirmed.
    spotlight::platform::clear_all();
    app->restart();
    return;
  }
}

}  // namespace selka::environment::subdomain
