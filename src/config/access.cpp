/*
 * Decides whether a page call may go on by matching the caller's window label, web view label and
 * frame origin against the grant tables of a PermissionAuthority. A key's entries come from the
 * index unless the key is also in the denied set. Each entry names a grant set (window and web
 * view label globs plus remote origin patterns) and is either local or points at one of that set's
 * patterns. Caller reads the origin once per check and works out whether it is local, and its fits
 * method is the one test that match_grants, check_command and trusts_origin share. The opener
 * check stands apart and looks only at the global "opener" scope.
 */
#include "config/access.hpp"

#include <algorithm>

#include "shell/shell.hpp"

namespace selka::config {
namespace {

// What the check knows of one call once its origin has been read.
struct Caller {
  // These are views into the caller's strings, as is the parsed origin, so a Caller must not
  // outlive the labels and origin text it was built from.
  std::string_view window;
  std::string_view webview;
  std::optional<Origin> origin;  // nothing: an origin the check cannot read
  bool local = false;

  // Local: the main URL's origin (the company environment), or a scheme the
  // application serves itself (the offline page).
  Caller(const PermissionAuthority& authority, std::string_view window_label, std::string_view webview_label,
         std::string_view origin_text)
      : window(window_label), webview(webview_label), origin(parse_origin(origin_text)) {
    // An origin that does not parse leaves local false, and fits then refuses every entry, so such
    // a caller is neither local nor remote.
    if (!origin) return;
    const auto& schemes = authority.tables->local_schemes;
    // The main origin is compared as raw text; parse_origin accepts only the canonical form, so
    // equal texts mean the same origin. A scheme listed in local_schemes makes any host local.
    local = origin_text == authority.main_origin || std::ranges::find(schemes, origin->scheme) != schemes.end();
  }

  bool fits(const GrantTables& tables, const GrantEntry& entry) const {
    if (!origin) return false;
    const CompiledGrantSet& set = tables.grant_sets[entry.grant_set];
    auto label_matches = [](const std::vector<Glob>& globs, std::string_view label) {
      return std::ranges::any_of(globs, [&](const Glob& g) { return g.matches(label); });
    };
    // Either list may admit the caller: a matching window label is enough even when no web view
    // glob matches, and the reverse.
    if (!label_matches(set.windows, window) && !label_matches(set.webviews, webview)) return false;
    // A local entry admits only local callers. A remote entry admits only non-local callers whose
    // origin matches the pattern at index entry.remote of the set, so a local page never gains a
    // grant through a remote pattern that also matches it.
    if (entry.local()) return local;
    return !local && set.remote[static_cast<std::size_t>(entry.remote)].matches(*origin);
  }
};

const std::vector<GrantEntry>* entries_of(const GrantTables& tables, std::string_view key) {
  // The denied set wins over the index: a key present in both has no entries at all.
  if (tables.denied.contains(key)) return nullptr;
  auto it = tables.index.find(key);
  return it == tables.index.end() ? nullptr : it->second;
}

}  // namespace

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::optional<std::vector<GrantEntry>> match_grants(const PermissionAuthority& authority,
                                                    std::string_view window_label,
                                                    std::string_view webview_label, std::string_view origin,
                                                    std::string_view key) {
  const GrantTables& tables = *authority.tables;
  const auto* entries = entries_of(tables, key);
  if (!entries) return std::nullopt;
  Caller caller(authority, window_label, webview_label, origin);
  // Copies of the fitting entries, kept in table order.
  std::vector<GrantEntry> kept;
  for (const GrantEntry& entry : *entries)
    if (caller.fits(tables, entry)) kept.push_back(entry);
  // No fitting entry gives nullopt, the same as a denied or unknown key, so callers cannot tell
  // these cases apart.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::string> check_command(const PermissionAuthority& authority, std::string_view window_label,
                                         std::string_view webview_label, std::string_view origin,
                                         std::string_view key) {
  const GrantTables& tables = *authority.tables;
  if (const auto* entries = entries_of(tables, key)) {
    Caller caller(authority, window_label, webview_label, origin);
    // Stops at the first fitting entry and, unlike match_grants, copies nothing.
    if (std::ranges::any_of(*entries, [&](const GrantEntry& e) { return caller.fits(tables, e); }))
      return std::nullopt;
  }
  // Reached alike for a denied key, an unknown key or no fitting entry.
  return not_allowed_text(key);
}

bool trusts_origin(const PermissionAuthority& authority, std::string_view window_label, std::string_view webview_label,
                   std::string_view origin) {
  const GrantTables& tables = *authority.tables;
  Caller caller(authority, window_label, webview_label, origin);
  for (std::size_t i = 0; i < tables.grant_sets.size(); ++i) {
    const auto index = static_cast<std::uint16_t>(i);
    // Each set is tried as a local entry and then with each of its remote patterns by index. This
    // covers every entry that could exist for the set, and the first fit ends the search.
    if (caller.fits(tables, GrantEntry{index, GrantEntry::kLocal})) return true;
    for (std::size_t r = 0; r < tables.grant_sets[i].remote.size(); ++r)
      if (caller.fits(tables, GrantEntry{index, static_cast<std::int16_t>(r)})) return true;
  }
  return false;
}

std::optional<std::string> check_command(const PermissionAuthority& authority, const shell::CommandCall& call) {
  return check_command(authority, call.window_label, call.webview_label, call.origin, call.command);
}

std::optional<std::string> check_open_url(const PermissionAuthority& authority, std::string_view url,
                                          std::optional<std::string_view> program) {
  const auto& scopes = authority.tables->global_scopes;
  // When the "opener" scope is missing, every URL is refused.
  auto scope = scopes.find("opener");
  // The allowed patterns name no program: they admit the default application only.
  if (!program && scope != scopes.end() &&
      std::ranges::any_of(scope->second, [&](const Glob& g) { return g.matches(url); }))
    return std::nullopt;
  std::string text = "Not allowed to open url " + std::string(url);
  if (program) text += " with " + std::string(*program);
  return text;
}

}  // namespace selka::config
