// The page's items for the search index and what the index is handed for
// them: one searchable item each, filed under the domain of its kind under
// the company host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "platform/search_index/search_index.hpp"

namespace selka::spotlight {

// One item as the page describes it.
struct SpotlightItem {
  std::string identifier;
  std::string kind;
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<std::string> phoneNumbers;
  std::vector<std::string> keywords;
};

// Every domain begins with this fixed text, then the host and the kind.
inline constexpr std::string_view kDomainPrefix = "com.drennet.selka.";

// "com.drennet.selka.<host>.<kind>" with the company host read now; nothing
// is escaped, trimmed or changed in case.
std::string domain_identifier(std::string_view kind);

// What the index is handed for one item: the title is also the display
// name; a non-empty subtitle is the description; keywords and phone numbers
// in list order.
selka::platform::search_index::Item searchable_item(const SpotlightItem& item);

// The domains of the items' kinds, each once, in ascending byte order.
std::vector<std::string> domain_identifiers(const std::vector<SpotlightItem>& items);

}  // namespace selka::spotlight

// Keys exactly as the page writes them; the two lists are empty when absent,
// the subtitle may be null. The array form lists the same fields in order.
template <>
struct selka::json::RecordSpec<selka::spotlight::SpotlightItem> {
  static constexpr std::string_view name = "SpotlightItem";
  static const std::vector<Field<selka::spotlight::SpotlightItem>>& fields();
};
