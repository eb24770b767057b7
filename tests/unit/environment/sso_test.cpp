/*
 * Tests how sign-in deep links on the program's schemes turn into navigations of window "main" to
 * the auth/sso/callback path. It covers which links qualify, which host the callback uses, how
 * consecutive repeats and malformed batches are handled, and how links given at launch or by a
 * second start reach both the sign-in handling and the page. SsoLinks starts the program as at
 * login, so "main" begins hidden and bringing it forward can be observed. LaunchLinks starts the
 * program in each test with chosen arguments and reads the links back through the
 * take_launch_deep_links command. The process-wide LAST_SSO_DEEP_LINK and
 * HAS_TAKEN_LAUNCH_DEEP_LINKS are reset by the shared fixture before every test.
 */
#include "environment/sso.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "environment_app.hpp"
#include "selka_build_config.hpp"

namespace selka::environment {
namespace {

const std::string kHome = "https://" + B + "/";

class SsoLinks : public EnvironmentApp {
 protected:
  // A start at login keeps "main" hidden, so that bringing it forward shows.
  void SetUp() override {
    EnvironmentApp::SetUp();
    start({"selka", "--launched-by-autostart"});
  }
  bool main_visible_and_focused() {
    auto state = backend_->window_state("main");
    // window_state nests two optionals: whether the query worked and whether the window exists;
    // both must hold before the flags are read.
    return state && *state && (*state)->visible && (*state)->focused;
  }
  void hide_main() { ASSERT_TRUE(handle().get_window("main")->hide().has_value()); }
  void deliver(const std::string& payload) { ASSERT_TRUE(backend_->deliver_deep_links(payload).has_value()); }
  // A link becomes a one-element JSON array of strings, the payload form that deliver_deep_links
  // takes; write_compact escapes any quotes in the link.
  static std::string batch(const std::string& link) { return "[" + json::write_compact(json::Value(link)) + "]"; }
};

TEST_F(SsoLinks, SignInLinksGoToTheCallbackOnTheCurrentEnvironment) {
  struct Case {
    std::string link;
    std::string callback;  // empty: the link is ignored
  };
  // A link qualifies with scheme "selka" or "selka2" in any case and host exactly "auth" in lower
  // case. Only its query is carried over, with path and fragment dropped and characters
  // percent-encoded, so "q='a b'" becomes "q=%27a%20b%27". Other hosts, host-less forms and other
  // schemes leave main untouched.
  const Case cases[] = {
      {"selka://auth?code=1&state=2", kHome + "auth/sso/callback?code=1&state=2"},
      {"selka2://auth/extra/path?x=1#frag", kHome + "auth/sso/callback?x=1"},
      {"selka://auth", kHome + "auth/sso/callback"},
      {"SELKA://auth?x=3", kHome + "auth/sso/callback?x=3"},
      {"selka://auth?q='a b'", kHome + "auth/sso/callback?q=%27a%20b%27"},
      {"selka://login?x=1", ""},
      {"selka://AUTH?x=1", ""},  // the host of these schemes keeps its case
      {"selka:auth", ""},        // no host
      {"selka://auth.example?x=1", ""},
      {"https://auth/?x=1", ""},
      {"tel:123", ""},
      {"sip:alice", ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a page with its own query and fragment, so a callback visibly replaces
    // them; hiding main shows whether the link brought it forward.
    show_page(kHome + "old/page?old=1#frag");
    hide_main();
    deliver(batch(c.link));
    if (c.callback.empty()) {
      EXPECT_EQ(main_url(), kHome + "old/page?old=1#frag") << c.link;
      EXPECT_FALSE(main_visible_and_focused()) << c.link;
    } else {
      EXPECT_EQ(main_url(), c.callback) << c.link;
      EXPECT_TRUE(main_visible_and_focused()) << c.link;
    }
  }
}

TEST_F(SsoLinks, OnlyConsecutiveRepeatsAreIgnored) {
  (void)backend_->take_log();
  // The second A repeats the first and is dropped. B breaks the run, so the last A is handled
  // again, giving three navigations.
  for (const char* link : {"selka://auth?l=A", "selka://auth?l=A", "selka://auth?l=B", "selka://auth?l=A"})
    deliver(batch(link));
  std::vector<std::string> navigations;
  for (const auto& entry : log_of("navigate")) navigations.push_back(entry["url"]);
  EXPECT_EQ(navigations, (std::vector<std::string>{kHome + "auth/sso/callback?l=A", kHome + "auth/sso/callback?l=B",
                                                   kHome + "auth/sso/callback?l=A"}));
  std::lock_guard lock(LAST_SSO_DEEP_LINK.mutex);
  // The last handled link is recorded as the raw link text, not as the callback URL.
  EXPECT_EQ(LAST_SSO_DEEP_LINK.text, "selka://auth?l=A");
}

// The sign-in code goes only to an address the permission check trusts in
// "main"; any other page there makes the callback use the configured URL.
TEST_F(SsoLinks, TheCallbackNeverGoesToAForeignPage) {
  struct Case {
    std::string page;
    std::string callback;
  };
  // Untrusted pages get the callback on kHome: other hosts, the base domain used as a prefix of a
  // foreign domain, localhost on another port, plain http, the offline scheme and about:blank.
  // Trusted ones keep their host.
  const Case cases[] = {
      {"https://evil.example.com/login?x=1", kHome + "auth/sso/callback?code=7"},
      {"https://" + B + ".evil.example.com/", kHome + "auth/sso/callback?code=7"},
      {"https://localhost:9999/", kHome + "auth/sso/callback?code=7"},
      {"http://" + B + "/", kHome + "auth/sso/callback?code=7"},
      {"selka-offline://localhost/?target=x", kHome + "auth/sso/callback?code=7"},
      {"about:blank", kHome + "auth/sso/callback?code=7"},
      // Trusted remote pages of the service keep the callback on their host.
      {"https://sales." + B + "/app#x", "https://sales." + B + "/auth/sso/callback?code=7"},
      {"https://localhost:8181/dev", "https://localhost:8181/auth/sso/callback?code=7"},
  };
  for (const auto& c : cases) {
    {
      // The same link is delivered every round, so the record of the last link is cleared to keep
      // it from counting as a consecutive repeat.
      std::lock_guard lock(LAST_SSO_DEEP_LINK.mutex);
      LAST_SSO_DEEP_LINK.text.reset();
    }
    show_page(c.page);
    deliver(batch("selka://auth?code=7"));
    EXPECT_EQ(main_url(), c.callback) << c.page;
  }
}

TEST_F(SsoLinks, ABatchWithOneBadEntryIsDroppedWhole) {
  show_page(kHome);
  (void)backend_->take_log();
  // A payload must be a JSON array whose entries are all strings that parse as URLs. One non-URL
  // or non-string entry, an object, a bare string, text that is not JSON, empty text or an
  // unterminated array drops the whole batch, so no navigation happens.
  for (const std::string& payload : std::vector<std::string>{R"(["selka://auth?b=1", "not a url"])", R"(["selka://auth?b=2", 5])",
                                    R"(["selka://auth?b=3", "https://a b/"])", R"({"0":"selka://auth?b=4"})",
                                    R"("selka://auth?b=5")", "not json", "", R"(["selka://auth?b=6")"})
    deliver(payload);
  EXPECT_TRUE(log_of("navigate").empty());
  EXPECT_EQ(main_url(), kHome);

  // In a valid batch the tel link is ignored and both sign-in links are handled in order: two
  // navigations, with main ending at the last one.
  deliver(R"(["tel:1", "selka://auth?b=7", "selka2://auth?b=8"])");
  EXPECT_EQ(main_url(), kHome + "auth/sso/callback?b=8");
  EXPECT_EQ(log_of("navigate").size(), 2u);
}

TEST_F(SsoLinks, AMegabyteLinkLeavesTheProgramRunning) {
  // 1 << 20 gives 1,048,576 characters of code, which must pass through to the callback unchanged.
  const std::string code(1 << 20, 'c');
  deliver(batch("selka://auth?code=" + code));
  EXPECT_EQ(main_url(), kHome + "auth/sso/callback?code=" + code);
  // A megabyte that is not a URL drops its batch.
  show_page(kHome);
  // A space in the host keeps this text from being a URL, so its batch is dropped, and so is the
  // one that follows, a megabyte of spaces.
  deliver(batch("selka://a b" + code));
  deliver(batch(std::string(1 << 20, ' ')));
  EXPECT_EQ(main_url(), kHome);
  // A later sign-in link is still handled after the dropped batches.
  deliver(batch("selka://auth?after=1"));
  EXPECT_EQ(main_url(), kHome + "auth/sso/callback?after=1");
}

// A second start while the program runs, as xdg-open starts it for a link:
// "main" comes forward first (a reopen, with the regular policy), then the
// page hears of the links and the sign-in link takes "main" to its callback.
TEST_F(SsoLinks, ASecondStartHandsItsLinksToThePageAndTheSignInListener) {
  show_page(kHome);
  hide_main();
  (void)backend_->take_log();
  (void)backend_->take_events();
  // The second start's arguments are the executable path and then the links; the last argument is
  // its working directory.
  ASSERT_TRUE(backend_
                  ->second_instance({"/usr/bin/selka", "tel:+4930123456", "sip:alice@example.com",
                                     "selka://auth?code=1&state=2"},
                                    "/home/u")
                  .has_value());
  // The batch holds only the links; the executable path is not part of it.
  const std::string batch = R"(["tel:+4930123456","sip:alice@example.com","selka://auth?code=1&state=2"])";

  std::vector<std::string> order;
  for (const auto& entry : backend_->take_log()) {
    const std::string op = entry["op"];
    // Only the link event is kept among the events, so the order below is not disturbed by other
    // events the shell sends.
    if (op == "event" && entry["name"] != "deep-link://new-url") continue;
    order.push_back(op == "navigate" ? "navigate " + entry["url"].get<std::string>() : op);
  }
  ASSERT_GE(order.size(), 4u);
  // main is brought forward before the page hears of the links, and only then does the sign-in
  // link navigate.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"set_activation_policy", "present", "event",
                                      "navigate " + kHome + "auth/sso/callback?code=1&state=2"}));
  EXPECT_TRUE(main_visible_and_focused());

  auto events = backend_->take_events();
  // The page must get exactly one link event, carrying the whole batch and aimed at main.
  auto link_events = std::ranges::count_if(events, [&](const auto& e) {
    return e.target == "main" && e.name == "deep-link://new-url" && e.payload_json == batch;
  });
  EXPECT_EQ(link_events, 1);

  backends::headless::CallRequest request;
  request.origin = "https://" + B;
  request.command = "deep-link.get_current";
  auto current = backend_->call(request);
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(current->ok);
  EXPECT_EQ(current->payload_json, batch);
}

class LaunchLinks : public EnvironmentApp {
 protected:
  // On a failed call the default outcome is returned, so the test records the failure and still
  // runs on.
  backends::headless::CallOutcome take() {
    backends::headless::CallRequest request;
    request.origin = "https://" + B;
    request.command = "take_launch_deep_links";
    request.args_json = "{}";
    auto outcome = backend_->call(request);
    EXPECT_TRUE(outcome.has_value());
    return outcome ? *outcome : backends::headless::CallOutcome{};
  }
};

TEST_F(LaunchLinks, TakenOnceAndForwardedAtStart) {
  start({"selka", "SELKA://auth?x=1", "tel:123"});
  EXPECT_EQ(main_url(), kHome + "auth/sso/callback?x=1");
  auto first = take();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.payload_json, R"(["selka://auth?x=1","tel:123"])");
  auto second = take();
  EXPECT_TRUE(second.ok);
  // The second take answers null: launch links are handed out once.
  EXPECT_EQ(second.payload_json, "null");

  // The same link handed over again while running is a repeat.
  show_page(kHome);
  // The launch link is recorded as the last one handled, so the same link again is a consecutive
  // repeat and main stays on kHome.
  ASSERT_TRUE(backend_->deliver_deep_links(R"(["selka://auth?x=1"])").has_value());
  EXPECT_EQ(main_url(), kHome);
}

// Links opened while the program runs become the service's current links;
// the launch's stay what take_launch_deep_links reads.
TEST_F(LaunchLinks, LinksOpenedWhileRunningLeaveTheLaunchLinks) {
  start({"selka", "selka://auth?x=1", "tel:123"});
  auto current = [&] {
    backends::headless::CallRequest request;
    request.origin = "https://" + B;
    request.command = "deep-link.get_current";
    return backend_->call(request).value().payload_json;
  };
  EXPECT_EQ(current(), R"(["selka://auth?x=1","tel:123"])");
  // The second start replaces the current links, while the launch links stay as they were for
  // take_launch_deep_links.
  ASSERT_TRUE(backend_->second_instance({"selka", "tel:+4930123456", "sip:alice@example.com"}, "/").has_value());
  EXPECT_EQ(current(), R"(["tel:+4930123456","sip:alice@example.com"])");
  EXPECT_EQ(take().payload_json, R"(["selka://auth?x=1","tel:123"])");
  EXPECT_EQ(take().payload_json, "null");

  // Without launch links a run-time link is no launch link either.
  stop();
  // The flag is process-wide and is only reset by the fixture's SetUp, so a restart within one
  // test has to clear it here.
  HAS_TAKEN_LAUNCH_DEEP_LINKS = false;
  start();
  ASSERT_TRUE(backend_->second_instance({"selka", "selka://auth?x=2"}, "/").has_value());
  EXPECT_EQ(current(), R"(["selka://auth?x=2"])");
  EXPECT_EQ(take().payload_json, "null");
}

TEST_F(LaunchLinks, NoLaunchLinksAnswersNullAndUsesTheRead) {
  start();
  EXPECT_EQ(take().payload_json, "null");
  EXPECT_EQ(take().payload_json, "null");
}

TEST_F(LaunchLinks, TheServiceErrorRejectsTheFirstCallOnly) {
  start({"selka", "selka://auth?x=2"});
  // With the current-links service made to fail, the first take reports the error text as a JSON
  // string. Once the failure is cleared, the next take answers null, because the failed read
  // already used up the one read.
  backend_->inject_failure("deep_link_current", "", "deep links unavailable");
  auto first = take();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.payload_json, R"("deep links unavailable")");
  backend_->inject_failure("deep_link_current", "", std::nullopt);
  EXPECT_EQ(take().payload_json, "null");
}

}  // namespace
}  // namespace selka::environment
