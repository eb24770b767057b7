/*
 * Validates and normalises a host under the build's BASE_DOMAIN and stores the chosen host in
 * subdomain.json in the data folder. normalize accepts a bare name, a full host or a URL and
 * answers lowercase "<labels>.<BASE_DOMAIN>" or the base domain itself. current_host reads the
 * file back through normalize, so the file is held to the same rules, and every failure falls back
 * to the base domain.
 */
#include "subdomain/subdomain.hpp"

#include <fmt/format.h>

#include <system_error>

#include "json/record.hpp"
#include "selka_build_config.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"
#include "util/unusable_file.hpp"

template <>
struct selka::json::RecordSpec<selka::subdomain::StoredSubdomain> {
  static constexpr std::string_view name = "StoredSubdomain";
  static const std::vector<Field<selka::subdomain::StoredSubdomain>>& fields() {
    static const std::vector<Field<selka::subdomain::StoredSubdomain>> f{
        field("host", &selka::subdomain::StoredSubdomain::host)};
    return f;
  }
};

namespace selka::subdomain {
namespace {

// The DNS limit on one label.
constexpr std::size_t kMaxLabelBytes = 63;

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  // Labels may hold hyphens but must not begin or end with one.
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!is_label_byte(c)) return false;
  return true;
}

// subdomain.json in the exact form the file has always had: pretty JSON with
// two spaces, three lines, no final line break.
std::string stored_form(std::string_view host) {
  return json::write_pretty(json::write_record(StoredSubdomain{std::string(host)}));
}

}  // namespace

std::optional<std::filesystem::path> data_file(std::string_view name) {
  auto dir = util::application_data_dir();
  if (!dir) return std::nullopt;
  return *dir / std::filesystem::path(name);
}

Result<std::string> normalize(std::string_view input) {
  std::string text = util::to_lower_unicode(util::trim_unicode_white_space(input));
  std::string_view rest = text;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) rest.remove_prefix(7);
  // Any path is cut off at the first '/', and leading and trailing dots are stripped after the
  // cut.
  rest = rest.substr(0, rest.find('/'));
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  const std::string_view candidate = rest;

  if (candidate.empty()) return fail(kEmptyMessage);
  // A port such as "foo:8080" is refused outright.
  if (candidate.find(':') != std::string_view::npos) return fail(kPortMessage);
  if (candidate == BASE_DOMAIN) return std::string(BASE_DOMAIN);

  std::string_view name_part;
  const std::string suffix = "." + std::string(BASE_DOMAIN);
  if (candidate.ends_with(suffix)) {
    name_part = candidate.substr(0, candidate.size() - suffix.size());
  } else if (candidate.find('.') != std::string_view::npos) {
    return fail(fmt::format("{} is not a .{} address.", candidate, BASE_DOMAIN));
  } else {
    name_part = candidate;
  }

  std::string_view labels = name_part;
  // Each dot-separated label is checked in turn, so "a..b" fails on its empty middle label.
  while (true) {
    const std::size_t dot = labels.find('.');
    const std::string_view label = labels.substr(0, dot);
    if (!is_valid_label(label)) return fail(fmt::format("{} is not a valid subdomain name.", label));
    if (dot == std::string_view::npos) break;
    labels.remove_prefix(dot + 1);
  }
  // The result always ends in "." plus BASE_DOMAIN.
  return std::string(name_part) + suffix;
}

std::string current_host() {
  const std::string fallback(BASE_DOMAIN);
  auto path = data_file(kFileName);
  if (!path) return fallback;
  const std::string using_fallback = fmt::format("using {}", BASE_DOMAIN);
  // No file: the default host was never changed.
  auto text = util::read_stored_file(*path, kFileLimit, using_fallback);
  if (!text) return fallback;
  const auto unusable = [&](std::string_view problem) {
    util::report_unusable_file(*path, text->file, problem, using_fallback);
    return fallback;
  };
  auto value = json::parse(text->text);
  if (!value) return unusable(value.error());
  auto stored = json::read_record<StoredSubdomain>(*value);
  if (!stored) return unusable(stored.error());
  // A hand-edited file is normalised here, so "FOO" stored on disk reads back as
  // "foo.<BASE_DOMAIN>".
  auto host = normalize(stored->host);
  if (!host) return unusable(host.error());
  util::forget_unusable_file(*path);
  return *host;
}

Status save(std::string_view host) {
  auto path = data_file(kFileName);
  if (!path) return fail(kNoHomeMessage);
  // Missing folders are made with the usual permissions (0777 less the umask).
  if (auto written = util::write_stored_file(*path, stored_form(host), 0644, std::nullopt, kFileLimit); !written)
    return std::unexpected(util::os_error_text(written.error()));
  return {};
}

}  // namespace selka::subdomain
