/*
 * Tests the offline detection: how a page URL becomes the host and port to probe, how connect_any
 * walks a list of resolved addresses within a time budget, and how the check and a failed load
 * send window "main" to the offline page. That page's URL carries the original address,
 * form-urlencoded, in its target parameter. Unit tests call the free functions directly. The
 * OfflineCheck fixture starts the whole program on the headless shell and then runs
 * run_offline_check on the current page, with either the system resolver or a resolver injected
 * through OfflineCheckOptions. The last test checks the offline page's own markup and script.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "environment/offline_check.hpp"
#include "environment/offline_page.hpp"
#include "environment_app.hpp"
#include "selka_build_config.hpp"
#include "support/patience.hpp"
#include "util/url.hpp"

namespace selka::environment {
namespace {

// A parse failure is recorded as a test failure naming the IP, and a default SocketAddress is
// returned so that the calling test still runs on to its own expectations.
SocketAddress at(const char* ip, std::uint16_t port) {
  auto a = SocketAddress::from_ip(ip, port);
  EXPECT_TRUE(a.has_value()) << ip;
  return a ? *a : SocketAddress{};
}

// A budget in which a reachable address is always found, however loaded the
// machine: only an unreachable one spends it all.
OfflineCheckOptions fast(std::chrono::milliseconds budget = selka::testing::kPatience) {
  OfflineCheckOptions o;
  o.budget = budget;
  // Only budget and attempt_delay are set; the 50 ms spacing between attempts is far below any
  // budget used here, so with several addresses each gets its turn long before the budget runs
  // out.
  o.attempt_delay = std::chrono::milliseconds(50);
  return o;
}

// The whole URL becomes one parameter: ':' '/' '?' '=' '&' '#' are percent-escaped and the space
// becomes '+', so port, query and fragment survive the trip. An empty URL still yields the target
// key, with an empty value.
TEST(OfflineUrl, TargetIsFormUrlencoded) {
  EXPECT_EQ(offline_url("https://acme." + B + ":8443/a b?x=1&y=2#top"),
            "selka-offline://localhost/?target=https%3A%2F%2Facme." + B + "%3A8443%2Fa+b%3Fx%3D1%26y%3D2%23top");
  EXPECT_EQ(offline_url(""), "selka-offline://localhost/?target=");
}

TEST(OfflineCheckTarget, SkipRulesAndPortRule) {
  struct Case {
    std::string url;
    std::optional<std::string> host;  // nothing: not checked
    std::uint16_t port = 443;
  };
  const Case cases[] = {
      {"https://acme." + B + "/", "acme." + B, 443},
      {"https://acme." + B + ":8443/x", "acme." + B, 8443},
      {"https://acme." + B + ":443/", "acme." + B, 443},
      {"http://acme." + B + "/", "acme." + B, 443},      // 443 for every scheme
      {"http://acme." + B + ":80/", "acme." + B, 443},   // the scheme's default counts as none
      {"http://acme." + B + ":8080/", "acme." + B, 8080},
      {"https://[::1]:9/", "::1", 9},
      {"https://127.0.0.2:7/", "127.0.0.2", 7},
      {"https://localhost:8181/", std::nullopt},
      {"https://LOCALHOST/", std::nullopt},
      {"http://127.0.0.1:5/", std::nullopt},
      {"selka-offline://localhost/?target=https%3A%2F%2Fa", std::nullopt},
      {"about:blank", std::nullopt},
      {"file:///tmp/x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = offline_check_target(c.url);
    if (!c.host) {
      EXPECT_FALSE(target.has_value()) << c.url;
      continue;
    }
    // ASSERT rather than EXPECT, so an empty target ends the test before target-> is dereferenced.
    ASSERT_TRUE(target.has_value()) << c.url;
    EXPECT_EQ(target->host, *c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
  }
}

TEST(ConnectAny, TriesTheAddressesInOrder) {
  auto listener = LoopbackPort::listening("127.0.0.2");
  const auto closed = LoopbackPort::closed("127.0.0.2");
  const auto up = at("127.0.0.2", listener.port());
  const auto down = at("127.0.0.2", closed);
  // connect_any is true as soon as one address accepts and false for an empty list or when all
  // refuse; a refused address anywhere in the list does not stop the later ones from being tried.
  EXPECT_TRUE(connect_any({up}, fast()));
  EXPECT_FALSE(connect_any({down}, fast()));
  EXPECT_FALSE(connect_any({}, fast()));
  EXPECT_TRUE(connect_any({down, up}, fast()));
  EXPECT_TRUE(connect_any({down, down, up}, fast()));
  EXPECT_TRUE(connect_any({up, down}, fast()));
}

// A listener whose accept queue is full drops further connection requests
// without an answer: a connection to it neither succeeds nor fails.
std::optional<LoopbackPort> silent_listener(std::vector<int>& fillers) {
  auto listener = LoopbackPort::listening("127.0.0.1", 0);
  const auto address = at("127.0.0.1", listener.port());
  // Eight non-blocking connects that are never accepted fill the queue. Their results go unchecked
  // because the probe below decides whether the queue really is full.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()), address.length);
    // The fillers stay open with the caller, since closing one would free a queue slot; the test
    // closes them at its end.
    fillers.push_back(fd);
  }
  // Probe: a further attempt must still be pending after a while.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ::connect(probe, reinterpret_cast<const sockaddr*>(address.bytes.data()), address.length);
  pollfd p{probe, POLLOUT, 0};
  // A poll result of 0 means no event within 300 ms: the connect has neither completed nor been
  // refused. Any other result means the kernel answered, so no silent listener is possible here.
  const bool pending = ::poll(&p, 1, 300) == 0;
  ::close(probe);
  if (!pending) return std::nullopt;
  return listener;
}

TEST(ConnectAny, ASilentFirstAddressDoesNotHideAReachableSecond) {
  std::vector<int> fillers;
  auto silent = silent_listener(fillers);
  // The test skips rather than fails, because whether a full accept queue stays silent depends on
  // the kernel.
  if (!silent) GTEST_SKIP() << "this kernel answers connections beyond a full accept queue";
  auto reachable = LoopbackPort::listening("127.0.0.2");
  const auto quiet = at("127.0.0.1", silent->port());
  // The silent address comes first, so connect_any must move on to the reachable second address
  // instead of waiting on the pending connect until the budget is spent.
  EXPECT_TRUE(connect_any({quiet, at("127.0.0.2", reachable.port())}, fast()));
  // With only the silent address nothing answers, so the 200 ms budget runs out and gives false;
  // the short budget also bounds how long this test takes.
  EXPECT_FALSE(connect_any({quiet}, fast(std::chrono::milliseconds(200))));
  for (int fd : fillers) ::close(fd);
}

// SetUp starts the program, so the start-up check has already run against the fixture's listener.
// check() leaves resolve unset and so uses the system resolver.
class OfflineCheck : public EnvironmentApp {
 protected:
  void SetUp() override {
    EnvironmentApp::SetUp();
    start();
  }
  // The check as start-up runs it, with the system resolver.
  void check() { run_offline_check(handle(), fast()); }
};

TEST_F(OfflineCheck, AClosedPortSendsMainToTheOfflinePage) {
  const std::string page = "https://127.0.0.2:" + std::to_string(LoopbackPort::closed("127.0.0.2")) + "/app?x=1#f";
  show_page(page);
  check();
  EXPECT_EQ(main_url(), "selka-offline://localhost/?target=" + util::form_urlencode(page));
}

TEST_F(OfflineCheck, AListeningPortChangesNothing) {
  auto listener = LoopbackPort::listening("127.0.0.2");
  const std::string page = "https://127.0.0.2:" + std::to_string(listener.port()) + "/";
  show_page(page);
  (void)backend_->take_log();
  check();
  EXPECT_EQ(main_url(), page);
  EXPECT_TRUE(log_of("navigate").empty());
}

TEST_F(OfflineCheck, LoopbackNamesAndTheOfflinePageAreNotChecked) {
  const std::string closed = std::to_string(LoopbackPort::closed("127.0.0.1"));
  // Every one of these would be refused if probed, so main keeping its URL shows that none of them
  // was probed.
  for (const std::string& page : std::vector<std::string>{"https://localhost:" + closed + "/", "https://127.0.0.1:" + closed + "/",
                                 "selka-offline://localhost/?target=x"}) {
    show_page(page);
    check();
    EXPECT_EQ(main_url(), page);
  }
}

TEST_F(OfflineCheck, AnUnreachableFirstAddressWithAReachableSecondStaysOnline) {
  auto listener = LoopbackPort::listening("127.0.0.2");
  const auto closed = LoopbackPort::closed("127.0.0.2");
  show_page("https://acme." + B + "/");
  auto options = fast();
  std::string asked;
  // The resolver records what it was asked and then returns a refused address followed by a
  // listening one.
  options.resolve = [&](const std::string& host, std::uint16_t port) {
    asked = host + ":" + std::to_string(port);
    return Result<std::vector<SocketAddress>>(
        std::vector<SocketAddress>{at("127.0.0.2", closed), at("127.0.0.2", listener.port())});
  };
  run_offline_check(handle(), options);
  // The page names no port, so the resolver is asked for 443.
  EXPECT_EQ(asked, "acme." + B + ":443");
  EXPECT_EQ(main_url(), "https://acme." + B + "/");
}

TEST_F(OfflineCheck, AResolutionFailureOrNoAddressIsOffline) {
  const std::string page = "https://acme." + B + "/";
  // true makes the resolver report an error and false makes it return an empty list; both must
  // count as offline. show_page brings main back from the offline page before each round.
  for (bool fails : {true, false}) {
    show_page(page);
    auto options = fast();
    options.resolve = [fails](const std::string&, std::uint16_t) -> Result<std::vector<SocketAddress>> {
      if (fails) return fail("Name or service not known");
      return std::vector<SocketAddress>{};
    };
    run_offline_check(handle(), options);
    EXPECT_EQ(main_url(), offline_url(page));
  }
}

TEST_F(OfflineCheck, StartUpChecksTheConfiguredEnvironment) {
  // The fixture's resolver found it reachable at start: "main" kept its URL.
  EXPECT_EQ(main_url(), "https://" + B + "/");
  // The check runs inline inside the start-up hook, so the options must change before the next
  // start to take effect; TearDown restores the saved ones.
  stop();
  // The current options keep the fixture's run_inline and budget; only resolve is replaced.
  auto options = offline_check_options();
  options.resolve = [](const std::string&, std::uint16_t) -> Result<std::vector<SocketAddress>> {
    return fail("unreachable");
  };
  set_offline_check_options(options);
  start();
  EXPECT_EQ(main_url(), offline_url("https://" + B + "/"));
}

TEST_F(OfflineCheck, TheSchemeServesTheOfflinePage) {
  // Any URL of the offline scheme, whatever its host or path, gets the same page, with status 200
  // and a single Content-Type header.
  for (const char* url : {"selka-offline://localhost/?target=https%3A%2F%2Fx", "selka-offline://other/any/path"}) {
    auto response = backend_->scheme_request(url);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html; charset=utf-8"}}));
    EXPECT_EQ(response->body, OFFLINE_PAGE);
  }
}

// Only a network failure of the company's own address in "main" leaves the
// engine's error page for ours; the retry goes to the address that failed.
TEST(FailedLoad, OnlyNetworkFailuresOfTheCompanysAddressInMainShowTheOfflinePage) {
  using K = shell::LoadFailureKind;
  const std::string home = "https://acme." + B + "/";
  struct Case {
    std::string label;
    std::string url;
    K kind;
    bool offline;
  };
  // Only a failure in the window labelled exactly "main", of kind Network, on an https URL on
  // home's host counts; host and scheme compare without case, and port 443 counts whether written
  // or not. Path, query and fragment do not matter. The bare base domain, other subdomains, http,
  // another port, foreign hosts, the offline scheme and unparsable or empty URLs do not count.
  const Case cases[] = {
      {"main", home, K::Network, true},
      {"main", home + "auth/sso/callback?code=1&state=2", K::Network, true},
      {"main", "https://acme." + B + ":443/app#x", K::Network, true},
      {"main", "HTTPS://ACME." + B + "/", K::Network, true},
      {"main", home, K::Cancelled, false},
      {"main", home, K::Policy, false},
      {"main", home, K::Plugin, false},
      {"main", home, K::Other, false},
      {"main", "https://" + B + "/", K::Network, false},
      {"main", "https://sales." + B + "/", K::Network, false},
      {"main", "http://acme." + B + "/", K::Network, false},
      {"main", "https://acme." + B + ":8443/", K::Network, false},
      {"main", "https://evil.example/", K::Network, false},
      {"main", "selka-offline://localhost/?target=x", K::Network, false},
      {"main", "not a url", K::Network, false},
      {"main", "", K::Network, false},
      {"call-popup", home, K::Network, false},
      {"Main", home, K::Network, false},
  };
  for (const auto& c : cases) {
    auto page = offline_page_for_failed_load(home, shell::LoadFailure{c.label, c.url, c.kind});
    // The page is built from the failed URL, not from home, so the retry goes back to the exact
    // address that failed.
    if (c.offline) EXPECT_EQ(page, offline_url(c.url)) << c.label << " " << c.url;
    else EXPECT_EQ(page, std::nullopt) << c.label << " " << c.url << " " << static_cast<int>(c.kind);
  }
  // Without a company origin nothing counts as its address.
  for (const char* main : {"not a url", "selka-offline://localhost/"})
    EXPECT_EQ(offline_page_for_failed_load(main, {"main", "selka-offline://other/", K::Network}), std::nullopt);
}

// The whole program: a sign-in callback that cannot load while offline
// shows the offline page, whose retry loads the callback again.
TEST_F(OfflineCheck, AFailedLoadOfTheCompanysAddressShowsTheOfflinePage) {
  const std::string home = "https://" + B + "/";
  show_page(home);
  // A sign-in deep link moves main from home to the callback, the load that then fails below.
  ASSERT_TRUE(backend_->deliver_deep_links(R"(["selka://auth?code=1"])").has_value());
  const std::string callback = home + "auth/sso/callback?code=1";
  ASSERT_EQ(main_url(), callback);
  (void)backend_->take_log();

  // The outer optional tells whether the failure was delivered, and the inner one which page was
  // shown; Cancelled shows none and leaves main where it was.
  auto kept = backend_->fail_load("main", callback, shell::LoadFailureKind::Cancelled);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_EQ(main_url(), callback);

  auto shown = backend_->fail_load("main", callback, shell::LoadFailureKind::Network);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, offline_url(callback));
  EXPECT_EQ(main_url(), "selka-offline://localhost/?target=" + util::form_urlencode(callback));
  // Exactly one navigation since the log was cleared: the cancelled failure caused none.
  auto navigations = log_of("navigate");
  ASSERT_EQ(navigations.size(), 1u);
  EXPECT_EQ(navigations[0]["url"], offline_url(callback));
}

TEST(OfflinePage, CarriesTheTextsAndTheRetryBehaviour) {
  const std::string page(OFFLINE_PAGE);
  // When the target parameter is absent, the script falls back to the https URL of the base
  // domain.
  for (const std::string& part : std::vector<std::string>{
        "<title>Selka</title>", "width=device-width, initial-scale=1", "light dark",
        "<h1>No internet connection</h1>",
        "<p>Selka could not load. Check your network connection and try again.</p>",
        R"(<button id="retry" type="button">Retry</button>)", R"(<div id="status" role="status"></div>)",
        "Trying to reconnect\xE2\x80\xA6", "Still offline.", R"(get("target") || "https://)" + B + "\"",
        R"(mode: "no-cors", cache: "no-store")", "window.location.replace(target)", "setInterval(attempt, 5000)",
        "#efedea", "#1f1f1f", "#1c1c1e", "#f2f2f2", "#7c3aed", "max-width: 22rem"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // The page must not try as it loads; the listed setInterval(attempt, 5000) spaces its tries five
  // seconds apart.
  EXPECT_EQ(page.find("attempt();"), std::string::npos);  // no try at load
}

}  // namespace
}  // namespace selka::environment
