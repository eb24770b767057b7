/*
 * Turns the written permission data into the tables a command check consults. all_manifests
 * collects the application's own permissions, derives one manifest per service and adds a "core"
 * manifest that holds only a default set. build_authority then compiles each grant set and expands
 * its identifiers through expand, whose visitor fills grants, denied and global_scopes. The lookup
 * index and the sorted service keys are derived last, and the main URL's origin is attached.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace selka::config {
namespace {

using Error = std::unexpected<std::string>;

// "set_size" becomes "set-size", so the key "window.set_size" is allowed by "allow-set-size".
std::string with_hyphens(std::string_view name) {
  std::string out(name);
  std::ranges::replace(out, '_', '-');
  return out;
}

// Each service's manifest follows from its operation table: an allowing and a
// denying permission per operation, its scope permissions, and the default
// set of the operations marked for it.
Result<Manifest> service_manifest(const ServiceDef& service) {
  Manifest m;
  PermissionSet defaults{"default", {}};
  // The identifier is copied first because p is moved in the same emplace call; false means the
  // identifier is already taken, by an operation or a scope permission.
  auto add = [&](Permission p) -> bool {
    std::string id = p.identifier;
    return m.permissions.emplace(std::move(id), std::move(p)).second;
  };
  for (const ServiceOperation& op : service.operations) {
    std::string key = service.id + "." + op.name;
    // For opener's "open_url" the key is "opener.open_url", allowed by "allow-open-url" and
    // refused by "deny-open-url"; the deny permission is only tried once the allow one went in.
    std::string allow = "allow-" + with_hyphens(op.name);
    if (!add({allow, {key}, {}, {}}) || !add({"deny-" + with_hyphens(op.name), {}, {key}, {}}))
      return Error("service `" + service.id + "` lists operation `" + op.name + "` twice");
    if (op.in_default) defaults.members.push_back(std::move(allow));
  }
  for (const ServiceScopePermission& scope : service.scopes) {
    if (!add({scope.identifier, {}, {}, scope.urls}))
      return Error("service `" + service.id + "` lists permission `" + scope.identifier + "` twice");
    if (scope.in_default) defaults.members.push_back(scope.identifier);
  }
  // Added even when nothing is marked for it, so "<service>:default" always resolves, as an empty
  // set for clipboard.
  m.sets.emplace("default", std::move(defaults));
  return m;
}

Result<std::map<std::string, Manifest, std::less<>>> all_manifests(const PermissionData& data) {
  std::map<std::string, Manifest, std::less<>> manifests;
  Manifest own;
  for (const Permission& p : data.own)
    if (!own.permissions.emplace(p.identifier, p).second)
      return Error("permission `" + p.identifier + "` is listed twice");
  manifests.emplace(std::string(kAppManifest), std::move(own));

  // The core's manifest holds only its default set: each core service's default.
  PermissionSet core_defaults{"default", {}};
  for (const ServiceDef& service : data.services) {
    auto manifest = service_manifest(service);
    if (!manifest) return Error(manifest.error());
    if (!manifests.emplace(service.id, std::move(*manifest)).second)
      return Error("service `" + service.id + "` is listed twice");
    if (service.core) core_defaults.members.push_back(service.id + ":default");
  }
  Manifest core;
  core.sets.emplace("default", std::move(core_defaults));
  // Inserted after the services, so a service whose id is "core" makes this fail; with the shipped
  // data its set names the nine core services' defaults.
  if (!manifests.emplace("core", std::move(core)).second) return Error("service `core` is reserved");
  return manifests;
}

using Visit = std::function<void(std::string_view owner, const Permission&)>;

// Calls `visit` for every permission that `identifier` names, sets expanded
// depth-first in member order. An unqualified identifier belongs to `owner`.
Status expand(const std::map<std::string, Manifest, std::less<>>& manifests,
              std::string_view owner, std::string_view identifier, const Visit& visit,
              int depth = 0) {
  // Depths 0 to 8 pass: "core:default" is 0, "window:default" 1, "allow-title" 2.
  if (depth > 8) return Error("permission set `" + std::string(identifier) + "` nests too deeply");
  std::string_view name = identifier;
  // Set members are expanded with the set's manifest as owner, so an unqualified member stays in
  // the manifest that lists it.
  if (auto colon = identifier.find(':'); colon != std::string_view::npos) {
    owner = identifier.substr(0, colon);
    name = identifier.substr(colon + 1);
  }
  auto manifest = manifests.find(owner);
  if (manifest != manifests.end()) {
    // A set is found before a permission of the same name; an unknown owner or name falls through
    // to the error below.
    if (auto set = manifest->second.sets.find(name); set != manifest->second.sets.end()) {
      for (const std::string& member : set->second.members)
        if (auto done = expand(manifests, manifest->first, member, visit, depth + 1); !done) return done;
      return {};
    }
    if (auto p = manifest->second.permissions.find(name); p != manifest->second.permissions.end()) {
      visit(manifest->first, p->second);
      return {};
    }
  }
  return Error("unknown permission `" + std::string(identifier) + "`");
}

Result<std::vector<Glob>> compile_globs(const std::vector<std::string>& labels) {
  std::vector<Glob> out;
  for (const std::string& label : labels) {
    auto glob = Glob::shell(label);
    if (!glob) return Error(glob.error());
    out.push_back(std::move(*glob));
  }
  return out;
}

Result<CompiledGrantSet> compile_grant_set(const GrantSetDef& def) {
  auto windows = compile_globs(def.windows);
  if (!windows) return Error(windows.error());
  auto webviews = compile_globs(def.webviews);
  if (!webviews) return Error(webviews.error());
  // Patterns are parsed in order, so each one's position is the index GrantEntry::remote stores.
  CompiledGrantSet set{def.identifier, std::move(*windows), std::move(*webviews), def.local, {}};
  for (const std::string& text : def.remote) {
    auto pattern = OriginPattern::parse(text);
    if (!pattern) return Error(pattern.error());
    set.remote.push_back(std::move(*pattern));
  }
  return set;
}

}  // namespace

Result<std::shared_ptr<const PermissionAuthority>> build_authority(
    const PermissionData& data, std::string_view main_url) {
  auto tables = std::make_shared<GrantTables>();
  auto manifests = all_manifests(data);
  if (!manifests) return Error(manifests.error());
  tables->manifests = std::move(*manifests);
  tables->has_app_manifest = true;
  tables->local_schemes = data.local_schemes;

  // Grant sets in order, their permissions in order, each permission's
  // commands in stored order: the local entry, then one per remote pattern.
  for (const GrantSetDef& def : data.grant_sets) {
    auto compiled = compile_grant_set(def);
    if (!compiled) return Error("grant set `" + def.identifier + "`: " + compiled.error());
    const auto set_index = static_cast<std::uint16_t>(tables->grant_sets.size());
    const auto remote_count = static_cast<std::int16_t>(compiled->remote.size());
    tables->grant_sets.push_back(std::move(*compiled));

    // Each command gets the local entry first, then one per remote pattern: with local set and
    // four patterns, set 0 gives "mcp_status" {0,-1},{0,0},{0,1},{0,2},{0,3}.
    Visit visit = [&](std::string_view owner, const Permission& p) {
      for (const std::string& key : p.commands) {
        auto& entries = tables->grants[key];
        if (def.local) entries.push_back({set_index, GrantEntry::kLocal});
        for (std::int16_t r = 0; r < remote_count; ++r) entries.push_back({set_index, r});
      }
      for (const std::string& key : p.denied) tables->denied.insert(key);
      auto& scope = tables->global_scopes;
      // URLs go into the allow list of the manifest owning the permission, so opener's land under
      // "opener"; a URL equal to a present glob's text is skipped.
      for (const std::string& url : p.scope_urls) {
        auto& allow = scope[std::string(owner)];
        if (std::ranges::none_of(allow, [&](const Glob& g) { return g.text() == url; }))
          allow.push_back(Glob::stars(url));
      }
    };
    for (const std::string& identifier : def.permissions)
      if (auto done = expand(tables->manifests, kAppManifest, identifier, visit); !done)
        return Error("grant set `" + def.identifier + "`: " + done.error());
  }

  // The index's keys and pointers refer into grants inside the same GrantTables, which is why that
  // type cannot be copied.
  for (const auto& [key, entries] : tables->grants) tables->index.emplace(key, &entries);
  for (const ServiceDef& service : data.services)
    for (const ServiceOperation& op : service.operations) tables->service_keys.push_back(service.id + "." + op.name);
  std::ranges::sort(tables->service_keys);

  // Here a main URL without a usable origin fails the build; with_main_url instead stores no
  // origin.
  auto main_origin = origin_of_url(main_url);
  if (!main_origin) return Error("main URL `" + std::string(main_url) + "` has no usable origin");
  return std::make_shared<const PermissionAuthority>(PermissionAuthority{std::move(tables), std::move(main_origin)});
}

Result<std::shared_ptr<const PermissionAuthority>> build_permissions(
    std::string_view base_domain, std::string_view main_url) {
  return build_authority(compiled_permission_data(base_domain), main_url);
}

std::shared_ptr<const PermissionAuthority> with_main_url(const PermissionAuthority& authority,
                                                         std::string_view main_url) {
  // Only the pointer to the tables is shared; nothing is rebuilt.
  return std::make_shared<const PermissionAuthority>(PermissionAuthority{authority.tables, origin_of_url(main_url)});
}

}  // namespace selka::config
