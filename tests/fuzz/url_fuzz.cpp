// Fuzz target for the URL parser that reads deep links and window addresses:
// any bytes are parsed; a URL that parses must serialise to text that parses
// back to the same serialisation, also after the sign-in callback's edits,
// and the Unicode helpers must take the same bytes without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "util/unicode.hpp"
#include "util/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_round_trip(const selka::util::Url& url) {
  const std::string href = url.href();
  auto again = selka::util::Url::parse(href);
  check(again.has_value());
  check(again->href() == href);
  check(again->origin() == url.origin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using selka::util::Url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)selka::util::to_lower_unicode(selka::util::trim_unicode_white_space(text));
  (void)selka::util::form_urlencode(text);
  auto url = Url::parse(text);
  if (!url) return 0;
  check(!url->scheme().empty());
  check_round_trip(*url);
  Url edited = *url;
  edited.set_path("/auth/sso/callback");
  edited.set_query(url->query() ? std::optional<std::string_view>(*url->query()) : std::nullopt);
  edited.set_fragment(std::nullopt);
  check_round_trip(edited);
  return 0;
}
