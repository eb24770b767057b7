// Start-up, run events, second starts and the application menu, on the
// headless shell.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/command_line.hpp"
#include "app/entry_points.hpp"
#include "app/mac_alert.hpp"
#include "app/run.hpp"
#include "app_test_support.hpp"
#include "config/configuration.hpp"
#include "platform/search_index/search_index.hpp"
#include "support/private_services.hpp"

namespace selka::app {
namespace {

using backends::headless::HeadlessBackend;

const auto* const kTempHome = ::testing::AddGlobalTestEnvironment(new selka::testing::TempHomeEnvironment);

std::string tray_state(test::RunningApp& app) {
  auto out = app.call("get_initial_tray_menu_state");
  EXPECT_TRUE(out.ok) << out.payload_json;
  return out.payload_json;
}

backends::headless::WindowState main_window(test::RunningApp& app) {
  auto w = app.backend.window_state("main");
  EXPECT_TRUE(w && *w);
  return (w && *w) ? **w : backends::headless::WindowState{};
}

// The entries of `all` that are in `wanted`, keeping their order.
std::vector<std::string> only(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& line : all)
    if (std::ranges::find(wanted, line) != wanted.end()) out.push_back(line);
  return out;
}

TEST(Startup, NormalStartShowsMainAndAnswersVisible) {
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  auto log = test::requests(app.backend.take_log());
  EXPECT_EQ(only(log, {"set_activation_policy regular", "show main", "set_focus main", "hide main"}),
            (std::vector<std::string>{"set_activation_policy regular", "show main", "set_focus main"}));
  auto main = main_window(app);
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);
  EXPECT_EQ(tray_state(app), R"("visible")");
  EXPECT_EQ(app.exit(), 0);
}

TEST(Startup, StartAtLoginStaysHiddenWithoutDockIcon) {
  test::RunningApp app({"selka", "--launched-by-autostart"});
  ASSERT_TRUE(app.ready());
  auto log = test::requests(app.backend.take_log());
  EXPECT_EQ(only(log, {"set_activation_policy regular", "set_activation_policy accessory", "show main", "hide main"}),
            (std::vector<std::string>{"hide main", "set_activation_policy accessory"}));
  EXPECT_FALSE(main_window(app).visible);
  EXPECT_EQ(app.backend.activation_policy().value(), shell::ActivationPolicy::Accessory);
  EXPECT_EQ(tray_state(app), R"("minimized")");

  // A reopen brings it back with the regular policy and tells the page.
  ASSERT_TRUE(app.backend.reopen());
  EXPECT_TRUE(main_window(app).visible);
  EXPECT_EQ(app.backend.activation_policy().value(), shell::ActivationPolicy::Regular);
  log = test::requests(app.backend.take_log());
  // The reopen says "visible"; main taking the focus in sight says it again.
  EXPECT_EQ(only(log, {"set_activation_policy regular", "show main", "set_focus main", "present main",
                       R"(event * tray-set-menu "visible")"}),
            (std::vector<std::string>{"set_activation_policy regular", "present main",
                                      R"(event * tray-set-menu "visible")", R"(event * tray-set-menu "visible")"}));
  // The state the page reads first does not follow later changes.
  EXPECT_EQ(tray_state(app), R"("minimized")");
}

// Only the exact flag among the options: after "--" it is an argument.
TEST(Startup, OnlyTheExactFlagCountsAsAStartAtLogin) {
  const std::vector<std::vector<std::string>> lines = {
      {"--launched-by-autostart=1"}, {"--Launched-By-Autostart"}, {"launched-by-autostart"},
      {"--launched-by-autostart "},  {"-launched-by-autostart"},  {"--", "--launched-by-autostart"},
  };
  for (const auto& line : lines) {
    std::vector<std::string> args{"selka"};
    args.insert(args.end(), line.begin(), line.end());
    const std::string shown = fmt::format("{}", fmt::join(line, " "));
    test::RunningApp app(args);
    ASSERT_TRUE(app.ready()) << shown;
    EXPECT_EQ(tray_state(app), R"("visible")") << shown;
    EXPECT_TRUE(main_window(app).visible) << shown;
  }
}

TEST(Startup, ReopenWhileVisibleStillShowsAndBroadcasts) {
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  app.backend.take_log();
  ASSERT_TRUE(app.backend.reopen());
  auto log = test::requests(app.backend.take_log());
  EXPECT_EQ(only(log, {"show main", "present main", R"(event * tray-set-menu "visible")"}),
            (std::vector<std::string>{"present main", R"(event * tray-set-menu "visible")"}));
}

// A second start is how a Linux desktop reopens a running program: after a
// start in the background, main comes forward with the regular policy (back
// in the taskbar) and the tray menu hears it, as at a reopen.
TEST(Startup, SecondStartIsAReopenAndIgnoresItsArguments) {
  test::RunningApp app({"selka", "--launched-by-autostart"});
  ASSERT_TRUE(app.ready());
  app.backend.take_log();
  // (Links among a second start's arguments reach the deep-link service, not
  // this handler; the flag and anything else are dropped.)
  ASSERT_TRUE(app.backend.second_instance({"selka", "--launched-by-autostart", "--other"}, "/tmp"));
  auto log = test::requests(app.backend.take_log());
  EXPECT_EQ(only(log, {"show main", "set_focus main", "present main", "set_activation_policy regular", "hide main"}),
            (std::vector<std::string>{"set_activation_policy regular", "present main"}));
  EXPECT_NE(std::ranges::find(log, R"(event * tray-set-menu "visible")"), log.end()) << fmt::format("{}", log);
  EXPECT_TRUE(main_window(app).visible);
  EXPECT_EQ(app.backend.activation_policy().value(), shell::ActivationPolicy::Regular);
}

// A launcher's action after "--" is an argument: the second start is a
// reopen, where the action would have opened the search popup.
TEST(Startup, SecondStartTakesNoLauncherActionAfterTheEndOfOptions) {
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  app.backend.set_tray_icon("selka-main", std::nullopt);
  const auto shown = [&app] {
    return only(test::requests(app.backend.take_log()),
                {"show main", "set_focus main", "present main", "show search-popup", "present search-popup"});
  };
  (void)app.backend.take_log();
  ASSERT_TRUE(app.backend.second_instance({"selka", "--", "--launcher-action=search"}, "/tmp"));
  EXPECT_EQ(shown(), (std::vector<std::string>{"present main"}));
  ASSERT_TRUE(app.backend.second_instance({"selka", "--launcher-action=search", "--", "tel:+4930"}, "/tmp"));
  EXPECT_EQ(shown(), (std::vector<std::string>{"show search-popup", "present search-popup"}));
}

// A request from the desktop to bring the program forward finds main
// minimized: main comes back restored, shown and focused in one request,
// as a Dock click brings it back on macOS, where the system restores it
// itself. The request carries the proof of the user's action that the
// desktop gave with it (a launcher's startup id or token, the time of a
// choice in the desktop's search): the window manager of GNOME brings main
// forward only with it. The page's own show leaves a minimized main as it
// is.
TEST(Startup, TheDesktopsRequestsRestoreAMinimizedMainWithTheirProofThePagesShowDoesNot) {
  static int link = 0;  // the last sign-in link is remembered for the whole process
  struct Way {
    const char* name;
    std::function<void(test::RunningApp&)> ask;
    // What the request that brings main forward names besides the window;
    // nothing when none does.
    std::optional<json::Value> proof;
  };
  const auto second_start = [](std::vector<std::string> args, shell::ActionProof proof) {
    return [args, proof](test::RunningApp& app) { ASSERT_TRUE(app.backend.second_instance(args, "/tmp", proof)); };
  };
  const Way ways[] = {
      {"a second start", second_start({"selka"}, {.startup_id = "launcher/selka/1-0-host_TIME1001"}),
       json::parse(R"({"startup_id":"launcher/selka/1-0-host_TIME1001"})").value()},
      {"the launcher's Open Selka",
       second_start({"selka", "--launcher-action=open"},
                    {.startup_id = "launcher/selka/2-0-host_TIME1002", .activation_token = "token-1002"}),
       json::parse(R"({"startup_id":"launcher/selka/2-0-host_TIME1002","activation_token":"token-1002"})").value()},
      {"the launcher's Search before the tray icon exists",
       second_start({"selka", "--launcher-action=search"}, {.activation_token = "token-1003"}),
       json::parse(R"({"activation_token":"token-1003"})").value()},
      {"a link",
       second_start({"selka", "selka://auth?code=" + std::to_string(++link)},
                    {.startup_id = "launcher/selka/4-0-host_TIME1004"}),
       json::parse(R"({"startup_id":"launcher/selka/4-0-host_TIME1004"})").value()},
      {"a second start whose launcher gave no proof", second_start({"selka"}, {}), json::Value::object()},
      {"a result of the desktop's search", [](test::RunningApp&) { platform::search_index::item_opened("item-5", 1005); },
       json::parse(R"({"timestamp":1005})").value()},
      {"the desktop's search taken to the program",
       [](test::RunningApp&) { platform::search_index::search_launched(1006); },
       json::parse(R"({"timestamp":1006})").value()},
      {"the page's show_main_window", [](test::RunningApp& app) { EXPECT_TRUE(app.call("show_main_window").ok); },
       std::nullopt},
  };
  // One application for all: the Dock menu's target keeps the first
  // application of the process while it lives.
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    if (!main_window(app).minimized) {
      ASSERT_TRUE(app.backend.user_minimize("main"));
    }
    (void)app.backend.take_log();
    way.ask(app);
    std::vector<json::Value> presented;
    for (json::Value entry : app.backend.take_log()) {
      if (entry.value("op", "") != "present") continue;
      EXPECT_EQ(entry.value("window", ""), "main");
      entry.erase("op");
      entry.erase("window");
      presented.push_back(std::move(entry));
    }
    if (way.proof) {
      EXPECT_EQ(presented, std::vector<json::Value>{*way.proof});
    } else {
      EXPECT_TRUE(presented.empty()) << json::write_compact(json::Value(presented));
    }
    EXPECT_EQ(main_window(app).minimized, !way.proof);
  }
}

TEST(Startup, LaunchLinksAreForwardedAtStart) {
  // The last link is remembered for the whole process: make this one new.
  static int run = 0;
  const std::string query = "code=" + std::to_string(++run) + "&state=2";
  test::RunningApp app({"selka", "selka://auth?" + query});
  ASSERT_TRUE(app.ready());
  bool navigated = false;
  for (const auto& e : app.backend.take_log())
    navigated = navigated || (e.value("op", "") == "navigate" &&
                              e.value("url", "") == "https://selka.example/auth/sso/callback?" + query);
  EXPECT_TRUE(navigated);
}

TEST(Startup, ClosingMainHidesItAndTheAppGoesOn) {
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  app.backend.take_log();
  ASSERT_TRUE(app.backend.user_close("main"));
  auto main = main_window(app);
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(app.backend.activation_policy().value(), shell::ActivationPolicy::Accessory);
  auto log = test::requests(app.backend.take_log());
  // The close hides main and says "minimized"; main then loses the focus
  // while out of sight, which says it again.
  EXPECT_EQ(only(log, {"hide main", "set_activation_policy accessory", R"(event * tray-set-menu "minimized")"}),
            (std::vector<std::string>{"hide main", "set_activation_policy accessory",
                                      R"(event * tray-set-menu "minimized")", R"(event * tray-set-menu "minimized")"}));
  ASSERT_TRUE(app.backend.reopen());
  EXPECT_TRUE(main_window(app).visible);
  EXPECT_EQ(tray_state(app), R"("visible")");
}

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(Startup, ExitStopsTheAgentBridge) {
  const std::uint16_t port = free_loopback_port();
  {
    test::RunningApp app;
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(app.call("mcp_set_port", R"({"port":)" + std::to_string(port) + "}").ok);
    auto enabled = app.call("mcp_set_enabled", R"({"isEnabled":true})");
    ASSERT_TRUE(enabled.ok) << enabled.payload_json;
    EXPECT_TRUE(accepts_connections(port));
    EXPECT_EQ(app.exit(), 0);
  }
  // The stop is signalled at exit and not waited for: give the server a
  // moment to close its socket.
  EXPECT_TRUE(selka::testing::eventually([&] { return !accepts_connections(port); }));
  // Later tests start with the bridge off.
  std::filesystem::remove(std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.drennet.selka" / "mcp.json");
}

TEST(Startup, ExitEndsTheLoopWithStatusZero) {
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(app.exit(), 0);
}

TEST(Startup, OfflineSchemeAnswersHtml) {
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  auto r = app.backend.scheme_request("selka-offline://localhost/?target=https%3A%2F%2Fselka.example%2F");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_NE(r->body.find("No internet connection"), std::string::npos);
}

TEST(Startup, DeeplyNestedArgumentsAreRefusedAndTheAppGoesOn) {
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  const std::size_t depth = 1'000'000;
  std::string deep(depth, '[');
  deep.append(depth, ']');
  auto refused = app.call("get_initial_tray_menu_state", deep);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.payload_json.find("recursion limit exceeded"), std::string::npos) << refused.payload_json;
  EXPECT_EQ(tray_state(app), R"("visible")");
}

TEST(Startup, ConfigurationBuildFailureEndsWith101BeforeAnyWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config::BuildInputs broken = config::shipped_inputs();
  broken.main_url = "https://exa mple/";
  EXPECT_EXIT(
      {
        HeadlessBackend backend;
        int status = run_on(backend, {"selka"}, broken);
        std::exit(backend.handle() ? 3 : status);
      },
      ::testing::ExitedWithCode(101),
      "thread 'selka-config' failed at .*configuration\\.cpp.*invalid URL \"https://exa mple/\".*"
      "error while creating the application configuration");
}

// A start the shell could not carry out ends with 101 and one line whose
// reason quotes the environment as it was found: a second start's runtime
// folder (XDG_RUNTIME_DIR) is shown with what a terminal would act on
// escaped, a lone byte and a bidirectional control too.
TEST(Startup, AFailedStartShowsTheRuntimeFolderEscaped) {
  struct Refusing final : shell::Backend {
    Result<int> run(shell::AppDefinition) override {
      return std::unexpected(std::string("single instance: /run/user/1000/\x1b]0;TITLE\x07\x9b" "2J\xe2\x80\xae" "lmth/"
                                         "com.drennet.selka is not a folder"));
    }
  } backend;
  ::testing::internal::CaptureStderr();
  const int status = run_on(backend, {"selka"});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(said,
            "selka: single instance: /run/user/1000/<U+001B>]0;TITLE<U+0007><0x9B>2J<U+202E>lmth/"
            "com.drennet.selka is not a folder\n")
      << ::testing::PrintToString(said);
}

// ---- the command line ---------------------------------------------------------------

// What a command line settles before anything starts. Links and the options
// that the desktop entry (%u, its three actions), the login item and the
// search provider's service pass start the program; an option the program
// does not take is refused wherever it stands, and otherwise the first of
// "--help" and "--version" decides. After "--" nothing is an option.
TEST(CommandLine, IsSettledBeforeAnythingStartsRefusalsFirst) {
  const std::string version = config::shipped_inputs().version;
  const auto refused = [](std::string_view why) {
    return std::optional<EarlyAnswer>(EarlyAnswer{kUsageStatus, fmt::format("selka: {}; see 'selka --help'\n", why)});
  };
  const std::optional<EarlyAnswer> starts;
  const std::optional<EarlyAnswer> version_text(EarlyAnswer{0, "Selka " + version + "\n"});
  struct Case {
    std::vector<std::string> args;  // after the program path
    std::optional<EarlyAnswer> answer;
  };
  const Case cases[] = {
      {{}, starts},
      {{"selka://auth?code=1"}, starts},
      {{"tel:+4930123456"}, starts},
      {{"callto:+4930123456", "sip:100@selka.example", "selka2://open"}, starts},
      {{"--launched-by-autostart"}, starts},
      {{"--launched-by-autostart=1"}, starts},
      {{"--launcher-action=open"}, starts},
      {{"--launcher-action=search"}, starts},
      {{"--launcher-action=make-call"}, starts},
      {{"--version"}, version_text},
      {{"tel:+4930123456", "--version", "--help"}, version_text},
      {{"--launched-by-autostart", "--version"}, version_text},
      {{"--version", "--", "--bogus"}, version_text},
      {{"--version", "--bogus"}, refused("unknown option '--bogus'")},
      {{"--bogus", "--version"}, refused("unknown option '--bogus'")},
      {{"--help", "--bogus"}, refused("unknown option '--bogus'")},
      {{"--help", "tel:+4930123456", "--launcher-action=dial"},
       refused("unknown value in '--launcher-action=dial': it takes open, search or make-call")},
      {{"--version", "--help=all"}, refused("'--help' takes no value: '--help=all'")},
      {{"--bogus"}, refused("unknown option '--bogus'")},
      {{"-x"}, refused("unknown option '-x'")},
      {{"-"}, refused("unknown option '-'")},
      {{"--"}, starts},
      {{"--", "--version"}, starts},
      {{"--", "--help", "--bogus"}, starts},
      {{"--", "--weird"}, starts},
      {{"--", "--", "-x"}, starts},
      {{"tel:+4930123456", "--", "-x"}, starts},
      {{"--bogus", "--", "--version"}, refused("unknown option '--bogus'")},
      {{"---"}, refused("unknown option '---'")},
      {{"--bogus=1"}, refused("unknown option '--bogus=1'")},
      {{"--Launched-By-Autostart"}, refused("unknown option '--Launched-By-Autostart'")},
      {{"selka://auth?code=1", "--bogus", "--help"}, refused("unknown option '--bogus'")},
      {{"--launched-by-autostart", "-x"}, refused("unknown option '-x'")},
      {{"--launcher-action=dial"}, refused("unknown value in '--launcher-action=dial': it takes open, search or make-call")},
      {{"--launcher-action="}, refused("unknown value in '--launcher-action=': it takes open, search or make-call")},
      {{"--launcher-action", "open"}, refused("'--launcher-action' needs a value: open, search or make-call")},
      {{"--help=all"}, refused("'--help' takes no value: '--help=all'")},
      {{"--version=2"}, refused("'--version' takes no value: '--version=2'")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"selka"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    auto answer = answer_before_start(args);
    ASSERT_EQ(answer.has_value(), c.answer.has_value()) << line;
    if (!answer) continue;
    EXPECT_EQ(answer->status, c.answer->status) << line;
    EXPECT_EQ(answer->text, c.answer->text) << line;
  }
}

// The help names every option the program takes, with the launcher's actions.
TEST(CommandLine, HelpListsEveryOptionItTakes) {
  for (const auto& first : {"--help", "tel:+4930123456"}) {
    auto answer = answer_before_start({"selka", first, "--help", "--version"});
    ASSERT_TRUE(answer) << first;
    EXPECT_EQ(answer->status, 0);
    for (const char* expected :
         {"Usage: selka [LINK...]\n", "  --launched-by-autostart ", "  --launcher-action=ACTION ",
          "open, search or make-call", "  --help ", "  --version "})
      EXPECT_NE(answer->text.find(expected), std::string::npos) << expected << " in\n" << answer->text;
  }
}

// ---- the application menu -------------------------------------------------------

TEST(Menu, OwnItemsFollowAboutAndTheSeparator) {
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  auto menu = app.backend.menu();
  ASSERT_TRUE(menu);
  ASSERT_FALSE(menu->empty());
  ASSERT_TRUE(menu->front().is_submenu);
  const auto& items = menu->front().submenu;
  ASSERT_GE(items.size(), 7u);
  EXPECT_FALSE(items[0].separator);  // About
  EXPECT_TRUE(items[1].separator);
  EXPECT_EQ(items[2].id, "settings");
  EXPECT_EQ(items[2].title, "Settings\xE2\x80\xA6");
  EXPECT_EQ(items[2].accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(items[3].id, "subdomain");
  EXPECT_EQ(items[3].title, "Subdomain\xE2\x80\xA6");
  EXPECT_EQ(items[3].accelerator, "");
  EXPECT_EQ(items[4].id, "clear-cache");
  EXPECT_EQ(items[4].title, "Clear cache\xE2\x80\xA6");
  for (std::size_t i : {2u, 3u, 4u}) EXPECT_TRUE(items[i].enabled);
  EXPECT_TRUE(items[5].separator);
}

TEST(Menu, SettingsBringsMainForwardAndTellsThePage) {
  test::RunningApp app({"selka", "--launched-by-autostart"});
  ASSERT_TRUE(app.ready());
  app.backend.take_log();
  for (const char* ignored : {"Settings", "settings ", "about", "clear_cache"})
    ASSERT_TRUE(app.backend.activate_menu(ignored));
  EXPECT_TRUE(test::requests(app.backend.take_log()).empty());

  ASSERT_TRUE(app.backend.activate_menu("settings"));
  auto log = test::requests(app.backend.take_log());
  EXPECT_EQ(only(log, {"set_activation_policy regular", "show main", "set_focus main", "event main open-settings"}),
            (std::vector<std::string>{"set_activation_policy regular", "show main", "set_focus main",
                                      "event main open-settings"}));
}

TEST(Menu, DefaultMenuWithoutAnApplicationSubmenuIsLeftAlone) {
  shell::MenuItem plain;
  plain.id = "x";
  plain.title = "X";
  for (const shell::Menu& m : {shell::Menu{}, shell::Menu{plain}}) {
    auto built = build_application_menu({}, m);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->size(), m.size());
  }
  shell::MenuItem short_menu;
  short_menu.is_submenu = true;
  short_menu.submenu = {plain};
  auto built = build_application_menu({}, {short_menu});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "cannot insert menu item at position 2: the menu has 1 items");
}

TEST(Menu, WarningAlertCarriesTitleAndText) {
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  app.backend.take_log();
  warn(app.backend.handle(), "That is not a Selka address.", "acme: not valid");
  std::vector<json::Value> alerts;
  for (auto& e : app.backend.take_log())
    if (e.value("op", "") == "alert") alerts.push_back(e);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["style"], "warning");
  EXPECT_EQ(alerts[0]["title"], "That is not a Selka address.");
  EXPECT_EQ(alerts[0]["text"], "acme: not valid");
}

TEST(Menu, WindowStateServiceKeepsOnlyTheStatusPopup) {
  EXPECT_TRUE(window_state_filter("status-popup"));
  for (const char* label : {"main", "Status-popup", "status-popup ", "status-popup2", "call-popup", ""})
    EXPECT_FALSE(window_state_filter(label)) << label;
}

}  // namespace
}  // namespace selka::app
