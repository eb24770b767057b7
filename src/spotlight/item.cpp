/*
 * Turns the page's item records into the search index's items and builds each item's domain from a
 * fixed prefix, the current host and the item's kind. domain_identifiers reduces a batch to its
 * distinct domains, which spotlight_index deletes before it indexes the new items.
 */
#include "spotlight/item.hpp"

#include <algorithm>

#include "subdomain/subdomain.hpp"

const std::vector<selka::json::Field<selka::spotlight::SpotlightItem>>&
selka::json::RecordSpec<selka::spotlight::SpotlightItem>::fields() {
  using selka::spotlight::SpotlightItem;
  // Built once on first use; the two defaulted fields let the page leave out the phone-number and
  // keyword lists.
  static const std::vector<Field<SpotlightItem>> f{
      field("identifier", &SpotlightItem::identifier),
      field("kind", &SpotlightItem::kind),
      field("title", &SpotlightItem::title),
      field("subtitle", &SpotlightItem::subtitle),
      defaulted_field("phoneNumbers", &SpotlightItem::phoneNumbers),
      defaulted_field("keywords", &SpotlightItem::keywords),
  };
  return f;
}

namespace selka::spotlight {

std::string domain_identifier(std::string_view kind) {
  std::string out(kDomainPrefix);
  // The host is read again on each call, so domain_identifiers reads it once per item.
  out += subdomain::current_host();
  out += '.';
  out += kind;
  return out;
}

selka::platform::search_index::Item searchable_item(const SpotlightItem& item) {
  selka::platform::search_index::Item out;
  out.unique_identifier = item.identifier;
  out.domain_identifier = domain_identifier(item.kind);
  out.title = item.title;
  out.display_name = item.title;
  // An empty subtitle is treated like a null one and leaves content_description unset.
  if (item.subtitle && !item.subtitle->empty()) out.content_description = *item.subtitle;
  out.keywords = item.keywords;
  out.phone_numbers = item.phoneNumbers;
  return out;
}

std::vector<std::string> domain_identifiers(const std::vector<SpotlightItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(domain_identifier(item.kind));
  // Sort, then unique, then erase: kinds ["b", "a", "b"] give two domains, the one ending ".a"
  // first.
  std::ranges::sort(out);
  auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

}  // namespace selka::spotlight
