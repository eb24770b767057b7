/*
 * Parses a deep-link batch as a JSON array and hands each link to forward_sso_deep_link.
 */
#include "app/sso.hpp"

#include "json/record.hpp"

namespace selka::app {

void forward_sso_deep_link(shell::ShellHandle, std::string_view) {}

void handle_deep_link_batch(shell::ShellHandle app, std::string_view payload_json) {
  auto batch = json::parse(payload_json);
  if (!batch) return;
  // A batch that parses but does not decode as a list of texts is also dropped, before any link is
  // forwarded.
  auto links = json::decode<std::vector<std::string>>(*batch);
  if (!links) return;
  for (const std::string& link : *links) forward_sso_deep_link(app, link);
}

}  // namespace selka::app
