// The tables as they are derived from the permission data: their sizes, the
// order and repetition of entries, the manifests, and builds that must fail.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "config/permissions.hpp"

namespace selka::config {
namespace {

// The tables are built once per process, in a function-local static, for this domain and main URL.
// Every test reads the same object. A failed build throws the build's error text.
const GrantTables& tables() {
  static const auto built = build_permissions("selka.example", "https://selka.example/");
  if (!built) throw std::runtime_error(built.error());
  return *(*built)->tables;
}

// Service operations are keyed "service.operation", such as "event.emit". The app's own commands,
// such as "get_os_info", have no dot.
bool is_service_key(const std::string& key) { return key.find('.') != std::string::npos; }

// The grant sets that allow a key, by the entries it holds.
std::string granted_to(const std::vector<GrantEntry>& entries) {
  bool main = false, popups = false;
  // Set 0 is the main window's set and any other index counts as popups. Entries in sets {0, 1}
  // give "both". An empty vector would give "popups".
  for (const GrantEntry& e : entries) (e.grant_set == 0 ? main : popups) = true;
  return main && popups ? "both" : main ? "main" : "popups";
}

TEST(AclTables, CountsOfTheDerivedTable) {
  struct Tally {
    int keys = 0;
    std::size_t entries = 0;
    std::map<std::string, int> by_grant;
  } own, service;
  for (const auto& [key, entries] : tables().grants) {
    Tally& t = is_service_key(key) ? service : own;
    ++t.keys;
    t.entries += entries.size();
    ++t.by_grant[granted_to(entries)];
  }
  // The splits add up: 55+26+1 = 82 and 36+92+5 = 133. Together 82+133 = 215, the size of both
  // grants and index.
  EXPECT_EQ(own.keys, 82);
  EXPECT_EQ(own.entries, 540u);
  EXPECT_EQ(own.by_grant, (std::map<std::string, int>{{"main", 55}, {"both", 26}, {"popups", 1}}));
  EXPECT_EQ(service.keys, 133);
  EXPECT_EQ(service.entries, 1560u);
  EXPECT_EQ(service.by_grant, (std::map<std::string, int>{{"main", 36}, {"both", 92}, {"popups", 5}}));
  EXPECT_EQ(tables().grants.size(), 215u);
  EXPECT_EQ(tables().index.size(), 215u);
  // Every operation has a key, granted or not.
  EXPECT_EQ(tables().service_keys.size(), 220u);
  EXPECT_TRUE(tables().denied.empty());
}

TEST(AclTables, EntriesPerKeyFollowTheExpansion) {
  // Operations named twice by a grant set (through its default set and on
  // their own) carry that set's five entries twice.
  const std::map<std::string, std::size_t> expected{
      {"get_os_info", 10},    {"request_app_command", 5}, {"mcp_status", 5},
      {"event.emit", 20},     {"event.unlisten", 20},     {"window.inner_size", 20},
      {"window.internal_toggle_maximize", 20},            {"path.join", 15},
      {"tray.create", 15},    {"login-item.enable", 10},  {"login-item.is_enabled", 10},
      {"window.close", 5},    {"app.default_window_icon", 5},
      {"app.name", 10},       {"menu.create", 10},        {"webview.list", 10},
      {"opener.open_url", 5}, {"os.locale", 5}};
  // Each set contributes five entries per naming: the local entry plus four remote patterns.
  // "path.join" has 15 because the main set names it twice and the popups' set once.
  for (const auto& [key, size] : expected) {
    auto it = tables().grants.find(key);
    ASSERT_NE(it, tables().grants.end()) << key;
    EXPECT_EQ(it->second.size(), size) << key;
  }
  // Per grant set: local first, then the remote patterns in order; the main
  // window's set before the popups'.
  const auto& path = tables().grants.at("path.join");
  // A remote index of -1 is the local entry, and 0..3 are the set's remote patterns in order. Set
  // 0 appears twice, as the main set names it twice.
  std::vector<GrantEntry> want;
  for (std::uint16_t set : {0, 0, 1})
    for (std::int16_t r : {-1, 0, 1, 2, 3}) want.push_back({set, r});
  EXPECT_EQ(path, want);
  EXPECT_EQ(tables().grant_sets[0].identifier, "main-window-access");
  EXPECT_EQ(tables().grant_sets[1].identifier, "popup-windows-access");
  // Operations no grant set allows are not in the table.
  for (const char* key : {"os.hostname", "opener.open_path", "http.fetch", "window.show"})
    EXPECT_FALSE(tables().grants.contains(key)) << key;
}

// There are 21 manifests in all. Only the ones other than the app's own count toward the 441
// service permissions. The app manifest holds 24 permissions and no sets. The only global scope is
// "opener", with four URL globs in data order.
TEST(AclTables, ManifestsAndScope) {
  std::size_t service_permissions = 0;
  for (const auto& [owner, manifest] : tables().manifests)
    if (owner != kAppManifest) service_permissions += manifest.permissions.size();
  EXPECT_EQ(tables().manifests.size(), 21u);
  EXPECT_EQ(service_permissions, 441u);
  const Manifest& own = tables().manifests.at(std::string(kAppManifest));
  EXPECT_EQ(own.permissions.size(), 24u);
  EXPECT_TRUE(own.sets.empty());
  EXPECT_TRUE(tables().has_app_manifest);

  ASSERT_EQ(tables().global_scopes.size(), 1u);
  std::vector<std::string> urls;
  for (const Glob& g : tables().global_scopes.at("opener")) urls.push_back(g.text());
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

// The remote patterns follow the domain passed in: a wildcard subdomain, the domain itself, then
// two fixed local origins on port 8181. The main origin drops the URL's trailing slash.
TEST(AclTables, RemotePatternsFollowTheServiceDomain) {
  auto built = build_permissions("other.test", "https://other.test/");
  ASSERT_TRUE(built) << built.error();
  std::vector<std::string> texts;
  for (const auto& p : (*built)->tables->grant_sets[0].remote) texts.push_back(p.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"https://*.other.test/**", "https://other.test/**",
                                             "https://localhost:8181/**", "https://127.0.0.1:8181/**"}));
  EXPECT_EQ((*built)->main_origin, "https://other.test");
}

// Each defect edits fresh data and must make build_authority fail with exactly this text. The text
// names the grant set by identifier and quotes the offending input.
TEST(AclTables, DefectsInTheDataFailTheBuild) {
  struct Defect {
    const char* what;
    // A plain function pointer, which the lambdas below can become because they capture nothing.
    void (*apply)(PermissionData&);
    const char* error;
  };
  const std::vector<Defect> defects{
      {"named group in a remote pattern",
       [](PermissionData& d) { d.grant_sets[1].remote[0] = "https://selka.example/:rest"; },
       "grant set `popup-windows-access`: invalid origin pattern `https://selka.example/:rest`: named groups are not supported"},
      {"optional group", [](PermissionData& d) { d.grant_sets[1].remote[1] = "https://{*.}?selka.example/**"; },
       "grant set `popup-windows-access`: invalid origin pattern `https://{*.}?selka.example/**`: unsupported pattern syntax"},
      {"missing host", [](PermissionData& d) { d.grant_sets[0].remote[0] = "https://:8181/**"; },
       "grant set `main-window-access`: invalid origin pattern `https://:8181/**`: missing host"},
      {"regular-expression group",
       [](PermissionData& d) { d.grant_sets[0].remote[2] = "https://localhost:8181/(.*)"; },
       "grant set `main-window-access`: invalid origin pattern `https://localhost:8181/(.*)`: unsupported pattern syntax"},
      {"relative pattern", [](PermissionData& d) { d.grant_sets[0].remote[3] = "/**"; },
       "grant set `main-window-access`: invalid origin pattern `/**`: not an absolute pattern"},
      {"bad port", [](PermissionData& d) { d.grant_sets[0].remote[3] = "https://127.0.0.1:port/**"; },
       "grant set `main-window-access`: invalid origin pattern `https://127.0.0.1:port/**`: invalid port"},
      {"unclosed window glob", [](PermissionData& d) { d.grant_sets[1].windows.push_back("call-[popup"); },
       "grant set `popup-windows-access`: unclosed character class in glob `call-[popup`"},
      {"unknown permission", [](PermissionData& d) { d.grant_sets[0].permissions.push_back("window:allow-fly"); },
       "grant set `main-window-access`: unknown permission `window:allow-fly`"},
      {"unknown own permission", [](PermissionData& d) { d.grant_sets[1].permissions.push_back("allow-nothing"); },
       "grant set `popup-windows-access`: unknown permission `allow-nothing`"},
      {"duplicate own permission", [](PermissionData& d) { d.own.push_back(d.own.front()); },
       "permission `allow-accessibility-settings` is listed twice"},
      {"duplicate operation", [](PermissionData& d) { d.services[0].operations.push_back({"name", true}); },
       "service `app` lists operation `name` twice"},
  };
  for (const Defect& defect : defects) {
    // A new copy each round keeps one defect from leaking into the next case.
    PermissionData data = compiled_permission_data("selka.example");
    defect.apply(data);
    auto built = build_authority(data, "https://selka.example/");
    ASSERT_FALSE(built) << defect.what;
    EXPECT_EQ(built.error(), defect.error) << defect.what;
  }
  // A main URL with no origin fails the whole build before any table exists.
  auto no_origin = build_permissions("selka.example", "about:blank");
  ASSERT_FALSE(no_origin);
  EXPECT_EQ(no_origin.error(), "main URL `about:blank` has no usable origin");
}

TEST(AclTables, PageApiDocumentListsEveryServiceKeyWithItsGrants) {
  std::map<std::string, std::string> documented, derived;
  std::ifstream doc(SELKA_SOURCE_DIR "/docs/page-api.md");
  ASSERT_TRUE(doc) << "docs/page-api.md";
  // A matching row looks like "| `event.emit` | yes | no |", which gives "event.emit" the value
  // "yes/no". Keys without a dot cannot match, so only service keys are read.
  const std::regex row(R"(^\| `([a-z-]+\.[a-z_]+)` \| (yes|no) \| (yes|no) \|)");
  for (std::string line; std::getline(doc, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    // emplace refuses a key that is already present, so a row listed twice fails here.
    EXPECT_TRUE(documented.emplace(m[1], std::string(m[2]) + "/" + std::string(m[3])).second) << m[1];
  }
  // Every operation is compared, and an ungranted one must be documented "no/no". The two maps
  // must be equal, so a row that is missing or extra also fails.
  for (const std::string& key : tables().service_keys) {
    auto it = tables().grants.find(key);
    std::string who = it == tables().grants.end() ? "no/no"
                      : granted_to(it->second) == "both" ? "yes/yes"
                      : granted_to(it->second) == "main" ? "yes/no"
                                                         : "no/yes";
    derived.emplace(key, who);
  }
  EXPECT_EQ(documented, derived);
}

}  // namespace
}  // namespace selka::config
