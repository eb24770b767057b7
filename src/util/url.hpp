// Absolute URLs parsed and serialised by the WHATWG URL rules, for the
// addresses this program reads and builds itself: window URLs, deep links,
// the main URL and the offline page's address. Relative references (a base
// URL) are not supported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selka::util {

class Url {
 public:
  // Parses an absolute URL; nothing when the text is not a valid URL.
  static std::optional<Url> parse(std::string_view input);

  // Lower-case scheme, without the ":".
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  // The serialised host: a lower-case ASCII domain, a dotted IPv4 address, a
  // bracketed IPv6 address, or (for other schemes) the host as written,
  // percent-encoded. Nothing for URLs without an authority ("tel:123").
  const std::optional<std::string>& host() const { return host_; }
  // The host as the system resolver takes it (IPv6 without brackets).
  std::optional<std::string> host_for_resolver() const;
  // The port; nothing when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The scheme's default port (80 for http, 443 for https, ...).
  static std::optional<std::uint16_t> default_port(std::string_view scheme);

  // The serialised path ("/a/b", or the opaque text of "tel:123").
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // Without the leading "?" / "#"; nothing when absent, "" when present but empty.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The full serialisation.
  std::string href() const;
  // The origin of a document at this address, serialised as the web engine
  // reports a calling frame's: see origin_of.
  std::string origin() const;

  // Replaces the path as the pathname setter does (percent-encoding what it
  // must). Ignored for URLs with an opaque path.
  void set_path(std::string_view path);
  // Replaces the query (percent-encoding what it must); nothing removes it.
  void set_query(std::optional<std::string_view> query);
  // Replaces the fragment; nothing removes it.
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;             // segments, when not opaque
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  void strip_trailing_spaces_from_opaque_path();
  friend class UrlParser;
};

// The origin of a document at `address`, the one rule by which a page call
// is judged (whichever backend made it): "scheme://host[:port]" for an
// address with a host, the scheme's default port left out; the inner
// address's origin for a blob: address; "null" (opaque) for every other one
// and for text that is not a URL. A scheme the program serves itself has
// hosts too (the engine gives its documents an origin like any web page's:
// the offline page is "selka-offline://localhost"). Opaque: about:blank and
// about:srcdoc (their creator is not known here), data:, javascript:, file:
// (no grant names one), an address without a host, a blob: inside a blob:.
std::string origin_of(std::string_view address);

// The application/x-www-form-urlencoded byte serialisation of one name or
// value: ASCII alphanumerics and "*-._" stay, a space becomes "+", every
// other byte becomes %XX (upper-case hex).
std::string form_urlencode(std::string_view bytes);

}  // namespace selka::util
