// The command permission model: manifests of permissions, the grant sets
// that give them to windows and origins, and the grant table derived from
// both. The source data is written once (permissions_data.cpp); everything
// else here is computed from it when the configuration is built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/access_patterns.hpp"
#include "util/result.hpp"

namespace selka::config {

// The scheme of the application's own offline page; its pages are local.
inline constexpr std::string_view kOfflineScheme = "selka-offline";
// The manifest key of the application's own permissions among the services'.
inline constexpr std::string_view kAppManifest = "__app__";

// ---- Source data ----

// One named allowance of a manifest.
struct Permission {
  std::string identifier;
  std::vector<std::string> commands;    // allowed command keys, stored order
  std::vector<std::string> denied;      // denied command keys
  std::vector<std::string> scope_urls;  // allow-list values ("url") it carries
};

// A named group of permissions. A member is an identifier of the same
// manifest, or "<manifest>:<identifier>" for another manifest's.
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

struct Manifest {
  std::map<std::string, Permission, std::less<>> permissions;  // ascending identifier
  std::map<std::string, PermissionSet, std::less<>> sets;      // "default" when it has one
};

// One operation of a window-shell service; its command key is
// "<service>.<operation>".
struct ServiceOperation {
  std::string name;
  bool in_default = false;  // named by the service's default permission set
};

// A permission of a service that grants no command but carries scope values.
struct ServiceScopePermission {
  std::string identifier;
  bool in_default = false;
  std::vector<std::string> urls;
};

struct ServiceDef {
  std::string id;
  bool core = false;  // a core service: "core:default" names its default set
  std::vector<ServiceOperation> operations;
  std::vector<ServiceScopePermission> scopes;
};

struct GrantSetDef {
  std::string identifier;
  std::vector<std::string> windows;      // shell-style globs
  std::vector<std::string> webviews;     // shell-style globs
  bool local = false;                    // pages of local origin may use it
  std::vector<std::string> remote;       // URL Pattern texts, in order
  std::vector<std::string> permissions;  // own identifiers or "<manifest>:<identifier>"
};

struct PermissionData {
  std::vector<Permission> own;
  std::vector<ServiceDef> services;
  std::vector<GrantSetDef> grant_sets;
  std::vector<std::string> local_schemes;
};

// The compiled-in data; the remote patterns are built on the service's domain.
PermissionData compiled_permission_data(std::string_view base_domain);

// ---- Derived tables ----

struct CompiledGrantSet {
  std::string identifier;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  bool local = false;
  std::vector<OriginPattern> remote;
};

// One way in which one command may be called: the local origin, or one
// remote pattern of its grant set, from that set's windows.
struct GrantEntry {
  static constexpr std::int16_t kLocal = -1;
  std::uint16_t grant_set = 0;   // index into GrantTables::grant_sets
  std::int16_t remote = kLocal;  // index into that set's remote patterns
  bool local() const { return remote == kLocal; }
  bool operator==(const GrantEntry&) const = default;
};

struct GrantTables {
  GrantTables() = default;
  GrantTables(const GrantTables&) = delete;  // `index` points into `grants`
  GrantTables& operator=(const GrantTables&) = delete;

  std::map<std::string, Manifest, std::less<>> manifests;  // kAppManifest and each service
  std::vector<CompiledGrantSet> grant_sets;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> grants;  // ascending byte order
  std::set<std::string, std::less<>> denied;
  std::map<std::string, std::vector<Glob>, std::less<>> global_scopes;  // allow list per service
  std::vector<std::string> service_keys;  // every service operation's key, granted or not
  std::vector<std::string> local_schemes;
  bool has_app_manifest = false;
  // The lookup of a call: key to its entries in `grants`.
  std::unordered_map<std::string_view, const std::vector<GrantEntry>*> index;
};

// What the check consults. The tables never change after the build; the main
// URL's origin is set again when the company host rewrites the main URL.
class PermissionAuthority {
 public:
  std::shared_ptr<const GrantTables> tables;
  std::optional<std::string> main_origin;  // serialized, as parse_origin reads it
};

// Builds every table from `data`, compiling each pattern; any pattern that
// does not compile and any permission identifier that names nothing fails
// the build with the reason. `main_url` gives the local origin.
Result<std::shared_ptr<const PermissionAuthority>> build_authority(
    const PermissionData& data, std::string_view main_url);

// The compiled-in tables: build_authority on compiled_permission_data.
// Called on the configuration thread; a failure fails that build.
Result<std::shared_ptr<const PermissionAuthority>> build_permissions(
    std::string_view base_domain, std::string_view main_url);

// The same tables with the origin of a rewritten main URL as the local one.
// Whoever replaces the main URL (the company-host rewrite) calls this. A URL
// without a usable origin makes no page local through it.
std::shared_ptr<const PermissionAuthority> with_main_url(const PermissionAuthority& authority,
                                                         std::string_view main_url);

}  // namespace selka::config
