// The check as a page meets it: which window, from which origin, may call
// which command, and what a refused call is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/access.hpp"
#include "config/permissions.hpp"
#include "shell/shell.hpp"
#include "util/url.hpp"

namespace selka::config {
namespace {

constexpr const char* kCheckedBase = "selka.example";
const std::vector<std::string> kPopups{"call-popup", "menubar-popover", "search-popup", "status-popup"};
const std::vector<std::string> kAllWindows{"main", "call-popup", "menubar-popover", "search-popup", "status-popup"};

const PermissionAuthority& authority() {
  static const auto built = build_permissions(kCheckedBase, "https://selka.example/");
  if (!built) throw std::runtime_error(built.error());
  return **built;
}

struct Case {
  std::string window;
  std::string origin;
  std::string key;
  bool allowed;
};

std::string describe(const Case& c) { return c.key + " from " + c.window + " at '" + c.origin + "'"; }

void expect_cases(const PermissionAuthority& a, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto refusal = check_command(a, c.window, "", c.origin, c.key);
    if (c.allowed) {
      EXPECT_EQ(refusal, std::nullopt) << describe(c);
    } else {
      EXPECT_EQ(refusal, "Command " + c.key + " not allowed by ACL") << describe(c);
    }
  }
}

// Local and remote origins that every grant set accepts.
const std::vector<std::string> kAcceptedOrigins{
    "https://selka.example",       // the main URL's origin: local
    "selka-offline://localhost",   // the offline page's scheme: local
    "https://acme.selka.example",  // another company host: remote (1)
    "https://eu.acme.selka.example",
    "https://localhost:8181",  // the development server: remote (3)
    "https://127.0.0.1:8181",  // remote (4)
};

// Origins that no grant set accepts, whatever the window and the command.
const std::vector<std::string> kRefusedOrigins{
    "http://selka.example",         // not https
    "http://acme.selka.example",
    "https://acme.selka.example:8443",  // another port
    "https://localhost:8182",
    "https://localhost",
    "http://localhost:8181",
    "https://127.0.0.1:8180",
    "https://evil.example",  // foreign hosts
    "https://selka.example.evil.example",
    "https://evilselka.example",
    "https://SELKA.example",  // not the form an engine reports: case differs
    "HTTPS://selka.example",
    "https://Acme.selka.example",
    "https://selka.example:443",  // default port spelled out
    "https://selka.example/",     // a URL, not an origin
    "https://selka.example/index.html",
    "https://user@acme.selka.example",
    "https://acme.selka.example?x=1",
    "https://xn--a-ecp.selka.example:",  // empty port
    "null",
    "",
    "file://",
    "https://127.1:8181",  // IPv4 in a form that is not canonical
    "https://0x7f.0.0.1:8181",
};

TEST(AclCheck, WindowOriginCommandTable) {
  std::vector<Case> cases;
  // Only the popups hand commands to the main window, and only the main
  // window takes them.
  for (const auto& origin : kAcceptedOrigins) {
    cases.push_back({"main", origin, "request_app_command", false});
    cases.push_back({"call-popup", origin, "request_app_command", true});
    for (const char* key : {"take_pending_app_commands", "acknowledge_app_command", "clear_app_commands",
                            "open_devtools", "mcp_status", "save_text_file"}) {
      cases.push_back({"main", origin, key, true});
      for (const auto& popup : kPopups) cases.push_back({popup, origin, key, false});
    }
    for (const char* key : {"exit_app", "show_main_window", "get_os_info", "call_action", "show_microphone_prompt"})
      for (const auto& window : kAllWindows) cases.push_back({window, origin, key, true});
  }
  for (const auto& origin : kRefusedOrigins)
    for (const auto& window : kAllWindows)
      for (const char* key : {"get_os_info", "exit_app", "request_app_command", "event.emit", "window.list"})
        cases.push_back({window, origin, key, false});
  // Names are matched exactly; unknown windows get nothing.
  for (const char* key : {"Get_os_info", "GET_OS_INFO", " get_os_info", "get_os_info ", "get_os_info\n",
                          "no_such_command", ""})
    cases.push_back({"main", "https://selka.example", key, false});
  for (const char* window : {"Main", "main ", "other", "", "call-popup-2"})
    cases.push_back({window, "https://selka.example", "get_os_info", false});
  expect_cases(authority(), cases);
}

TEST(AclCheck, EveryOwnCommandOfMainPassesFromTheCompanyEnvironment) {
  const GrantTables& tables = *authority().tables;
  int granted = 0;
  for (const auto& [key, entries] : tables.grants) {
    if (key.find('.') != std::string::npos) continue;
    bool main_may = key != "request_app_command";
    EXPECT_EQ(check_command(authority(), "main", "", "https://selka.example", key) == std::nullopt, main_may) << key;
    granted += main_may;
  }
  EXPECT_EQ(granted, 81);
}

TEST(AclCheck, HiddenMenubarPopoverPassesTheCheck) {
  // Granted though no command answers it: the registry says "not found".
  for (const auto& window : kAllWindows)
    EXPECT_EQ(check_command(authority(), window, "", "https://acme.selka.example", "hide_menubar_popover"),
              std::nullopt);
}

TEST(AclCheck, LocalOriginFollowsTheRewrittenMainUrl) {
  auto rewritten = with_main_url(authority(), "https://acme.selka.example/");
  EXPECT_EQ(rewritten->main_origin, "https://acme.selka.example");
  EXPECT_EQ(rewritten->tables, authority().tables);
  auto kept = match_grants(*rewritten, "main", "", "https://acme.selka.example", "get_os_info");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_TRUE(kept->front().local());

  // A main URL outside every remote pattern: only its own origin is allowed.
  auto dev = with_main_url(authority(), "http://10.0.0.5:9000/app");
  expect_cases(*dev, {{"main", "http://10.0.0.5:9000", "get_os_info", true},
                      {"main", "http://10.0.0.5", "get_os_info", false},
                      {"main", "https://selka.example", "get_os_info", true}});  // remote (2) now

  // A main URL without a usable origin makes no page local through it.
  auto none = with_main_url(authority(), "not a url");
  EXPECT_EQ(none->main_origin, std::nullopt);
  expect_cases(*none, {{"main", "selka-offline://localhost", "get_os_info", true},
                       {"main", "https://selka.example", "get_os_info", true}});
}

TEST(AclCheck, KeptEntriesComeInTableOrder) {
  const auto& sets = authority().tables->grant_sets;
  auto set_of = [&](const GrantEntry& e) { return sets[e.grant_set].identifier; };

  auto local = match_grants(authority(), "main", "", "https://selka.example", "call_action");
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ(set_of(local->front()), "main-window-access");
  EXPECT_TRUE(local->front().local());

  // A subdomain fits pattern (1) only, not (2).
  auto sub = match_grants(authority(), "call-popup", "", "https://acme.selka.example", "call_action");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ(set_of(sub->front()), "popup-windows-access");
  EXPECT_EQ(sub->front().remote, 0);

  auto dev = match_grants(authority(), "main", "", "https://127.0.0.1:8181", "call_action");
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->size(), 1u);
  EXPECT_EQ(dev->front().remote, 3);

  // An operation named twice by the set is kept twice; the decision is the same.
  auto twice = match_grants(authority(), "main", "", "https://selka.example", "event.emit");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 2u);

  EXPECT_EQ(match_grants(authority(), "main", "", "https://selka.example", "request_app_command"), std::nullopt);
}

// A page is judged by the origin of its address as every backend reads it
// (util::origin_of): the company's pages, the offline page the program
// serves and blob: documents of either keep their grants, and no other
// address gets one.
TEST(AclCheck, PagesAreJudgedByTheOriginOfTheirAddress) {
  struct Case {
    const char* address;
    const char* grant;  // "local", "remote N" (the pattern's place) or "none"
  };
  const Case cases[] = {
      {"https://selka.example/app?x=1#y", "local"},
      {"https://selka.example:443/", "local"},
      {"blob:https://selka.example/1234", "local"},
      {"selka-offline://localhost/?target=https%3A%2F%2Fselka.example%2F", "local"},
      {"blob:selka-offline://localhost/1234", "local"},
      {"https://acme.selka.example/app", "remote 0"},
      {"blob:https://acme.selka.example/1234", "remote 0"},
      {"https://localhost:8181/", "remote 2"},
      {"https://127.0.0.1:8181/x", "remote 3"},
      {"https://selka.example:8443/", "none"},
      {"http://selka.example/", "none"},
      {"https://[::1]:8181/", "none"},
      {"selka-offline:///x", "none"},
      {"selka-offline:x", "none"},
      {"selka-test://app/index.html", "none"},
      {"blob:null/1234", "none"},
      {"about:blank", "none"},
      {"data:text/html,x", "none"},
      {"javascript:void(0)", "none"},
      {"file:///home", "none"},
      {"file://selka.example/x", "none"},
  };
  for (const Case& c : cases) {
    auto kept = match_grants(authority(), "main", "", util::origin_of(c.address), "get_os_info");
    std::string grant = "none";
    if (kept) grant = kept->front().local() ? "local" : "remote " + std::to_string(kept->front().remote);
    EXPECT_EQ(grant, c.grant) << c.address << " (origin " << util::origin_of(c.address) << ")";
  }
}

TEST(AclCheck, WebviewLabelsGrantNothingWhenNoSetNamesThem) {
  // The grant sets name windows only: a web view label equal to a granted
  // window's label gives no access to another window.
  EXPECT_NE(check_command(authority(), "other", "main", "https://selka.example", "get_os_info"), std::nullopt);
}

TEST(AclCheck, ShellCallAdapterUsesTheShellsWindowAndOrigin) {
  shell::CommandCall call;
  call.command = "mcp_status";
  call.window_label = "call-popup";
  call.webview_label = "call-popup";
  call.origin = "https://selka.example";
  EXPECT_EQ(check_command(authority(), call), "Command mcp_status not allowed by ACL");
  call.window_label = "main";
  call.webview_label = "main";
  EXPECT_EQ(check_command(authority(), call), std::nullopt);
}

// ---- Service operations ----

TEST(AclServices, GrantsPerWindow) {
  enum Who { Both, MainOnly, PopupsOnly, Neither };
  struct Op {
    const char* key;
    Who who;
  };
  const std::vector<Op> ops{
      // the popups manage their own windows; main never through the service
      {"window.close", PopupsOnly}, {"window.hide", PopupsOnly}, {"window.set_size", PopupsOnly},
      {"window.set_title", PopupsOnly}, {"window.start_dragging", PopupsOnly},
      // main's services
      {"clipboard.read_text", MainOnly}, {"clipboard.write_text", MainOnly}, {"os.platform", MainOnly},
      {"os.locale", MainOnly}, {"notification.notify", MainOnly}, {"notification.request_permission", MainOnly},
      {"login-item.enable", MainOnly}, {"login-item.is_enabled", MainOnly}, {"global-shortcut.register", MainOnly},
      {"deep-link.get_current", MainOnly}, {"opener.open_url", MainOnly}, {"opener.reveal_item_in_dir", MainOnly},
      {"app.default_window_icon", MainOnly},
      // shared by all
      {"app.name", Both}, {"app.supports_multiple_windows", Both}, {"tray.create", Both}, {"menu.create", Both},
      {"menu.set_as_app_menu", Both}, {"event.emit", Both}, {"event.listen", Both}, {"path.join", Both},
      {"image.from_rgba", Both}, {"resources.close", Both}, {"window.inner_size", Both},
      {"window.internal_toggle_maximize", Both}, {"webview.internal_toggle_devtools", Both},
      // nobody
      {"os.hostname", Neither}, {"opener.open_path", Neither}, {"clipboard.read_image", Neither},
      {"clipboard.clear", Neither}, {"global-shortcut.register_all", Neither}, {"deep-link.register", Neither},
      {"app.hide", Neither}, {"window.show", Neither}, {"window.set_focus", Neither},
      {"window.set_position", Neither}, {"window.minimize", Neither}, {"window.unminimize", Neither},
      {"window.create", Neither}, {"window.toggle_maximize", Neither}, {"webview.create", Neither},
      {"webview.set_size", Neither}};
  std::vector<Case> cases;
  for (const Op& op : ops)
    for (const auto& window : kAllWindows)
      for (const char* origin : {"https://selka.example", "https://acme.selka.example"}) {
        bool main = window == "main";
        bool allowed = op.who == Both || (op.who == MainOnly && main) || (op.who == PopupsOnly && !main);
        cases.push_back({window, origin, op.key, allowed});
      }
  expect_cases(authority(), cases);
}

TEST(AclServices, UnusedServicesRefusedEverywhere) {
  // The HTTP client, the updater and window-state: every operation, every window.
  const GrantTables& tables = *authority().tables;
  std::vector<Case> cases;
  int keys = 0;
  for (const std::string& key : tables.service_keys) {
    if (!key.starts_with("http.") && !key.starts_with("updater.") && !key.starts_with("window-state.")) continue;
    ++keys;
    for (const auto& window : kAllWindows) cases.push_back({window, "https://selka.example", key, false});
  }
  EXPECT_EQ(keys, 12);
  expect_cases(authority(), cases);
}

TEST(AclServices, ForeignPageInMainGetsNoService) {
  std::vector<Case> cases;
  for (const std::string& key : authority().tables->service_keys)
    cases.push_back({"main", "https://evil.example", key, false});
  expect_cases(authority(), cases);
}

TEST(AclOpener, ScopeAllowsMailTelephoneAndWebAddressesOnly) {
  struct UrlCase {
    const char* url;
    std::optional<std::string_view> program;
    std::optional<std::string> refusal;
  };
  const std::vector<UrlCase> cases{
      {"mailto:someone@example.com", {}, {}},
      {"tel:+4312345", {}, {}},
      {"http://example.com/a?b", {}, {}},
      {"https://example.com", {}, {}},
      {"https://", {}, {}},
      {"file:///etc/passwd", {}, "Not allowed to open url file:///etc/passwd"},
      {"sip:alice@example.com", {}, "Not allowed to open url sip:alice@example.com"},
      {"callto:12345", {}, "Not allowed to open url callto:12345"},
      {"javascript:alert(1)", {}, "Not allowed to open url javascript:alert(1)"},
      {"HTTPS://example.com", {}, "Not allowed to open url HTTPS://example.com"},
      {" https://example.com", {}, "Not allowed to open url  https://example.com"},
      {"", {}, "Not allowed to open url "},
      {"https://example.com", "firefox", "Not allowed to open url https://example.com with firefox"},
      {"mailto:x@example.com", "", "Not allowed to open url mailto:x@example.com with "},
      {"file:///tmp/x", "/bin/sh", "Not allowed to open url file:///tmp/x with /bin/sh"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_open_url(authority(), c.url, c.program), c.refusal) << c.url;
}

}  // namespace
}  // namespace selka::config
