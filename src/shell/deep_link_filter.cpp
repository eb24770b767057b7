#include "shell/deep_link_filter.hpp"

#include <algorithm>

#include "json/record.hpp"
#include "util/ascii.hpp"
#include "util/url.hpp"

namespace selka::shell {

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

}  // namespace selka::shell
