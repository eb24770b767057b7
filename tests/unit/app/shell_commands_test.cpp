/*
 * Tests the shell-level helpers and commands. These include turning an OS version string into a
 * normalised form, reading VERSION_ID from an os-release file, and deriving a preferred language
 * from the locale variables. Through the headless command app it also checks the key order of
 * get_os_info, exit_app's confirmation while a session is open and its force argument, and the
 * argument checks of set_taskbar_overlay and open_devtools.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/shell_commands.hpp"
#include "cmds_support.hpp"

namespace selka::cmds_test {
namespace {

TEST(OsVersionTest, NormalisesOneToThreeNumbers) {
  struct Case {
    std::optional<std::string_view> in;
    std::string_view out;
  };
  // One to three dot-separated digit groups are trimmed, stripped of leading zeros and padded to
  // three, so "012.01" becomes "12.1.0". Other forms, including four groups, signs and a number
  // too large for an integer, come back unchanged. Empty, blank or absent input gives "Unknown".
  const std::vector<Case> cases = {
      {"12", "12.0.0"},
      {"12.4", "12.4.0"},
      {"1.2.3", "1.2.3"},
      {" 11.2 \n", "11.2.0"},
      {"012.01", "12.1.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"bookworm", "bookworm"},
      {"22.04 LTS", "22.04 LTS"},
      {"1..2", "1..2"},
      {"1.2.", "1.2."},
      {"-1", "-1"},
      {"+1", "+1"},
      {"99999999999999999999", "99999999999999999999"},
      {"", "Unknown"},
      {"  ", "Unknown"},
      {std::nullopt, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::normalize_os_version(c.in), c.out) << (c.in ? *c.in : "(none)");
}

class OsReleaseTest : public TempHome {
 protected:
  // Each call overwrites the same file under the temporary root, so only the latest text is
  // parsed.
  std::optional<std::string> version_of(const std::string& text) {
    const fs::path file = root_ / "os-release";
    std::ofstream(file) << text;
    return app::read_os_release_version(file);
  }
};

TEST_F(OsReleaseTest, ReadsVersionIdInEveryQuotingForm) {
  EXPECT_EQ(version_of("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
  EXPECT_EQ(version_of("VERSION_ID=22.04\n"), "22.04");
  EXPECT_EQ(version_of("VERSION_ID='3.19.1'\n"), "3.19.1");
  // Inside double quotes a backslash-escaped quote is unescaped to a plain quote.
  EXPECT_EQ(version_of("VERSION_ID=\"a\\\"b\"\n"), "a\"b");
  // A commented-out line and a longer key that ends in VERSION_ID do not match. Like an empty
  // quoted value, they give no version.
  EXPECT_EQ(version_of("# VERSION_ID=9\nPRETTY_VERSION_ID=7\nID=arch\n"), std::nullopt);
  EXPECT_EQ(version_of("VERSION_ID=\"\"\n"), std::nullopt);
  EXPECT_EQ(app::read_os_release_version(root_ / "missing"), std::nullopt);
  EXPECT_EQ(app::normalize_os_version(version_of("VERSION_ID=\"12\"\n")), "12.0.0");
}

TEST_F(OsReleaseTest, PreferredLanguageFromTheLocaleVariables) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    std::string_view out;
  };
  // LANGUAGE wins with its first non-empty colon entry, then LC_ALL, then LANG. Encoding and "@"
  // modifier are dropped and "_" becomes "-", so "sr_RS.UTF-8@latin" gives "sr-RS". "C" and
  // "POSIX" give an empty answer.
  const std::vector<Case> cases = {
      {"de_DE:en", nullptr, "en_US.UTF-8", "de-DE"},
      {":fr", nullptr, nullptr, "fr"},
      {nullptr, "sr_RS.UTF-8@latin", "en_US.UTF-8", "sr-RS"},
      {nullptr, nullptr, "en_US.UTF-8", "en-US"},
      {nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, nullptr, "POSIX", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Every variable is set or unset on each case so that no value leaks from the previous one.
    for (auto [name, v] : {std::pair{"LANGUAGE", c.language}, {"LC_ALL", c.lc_all}, {"LANG", c.lang}}) {
      if (v) ::setenv(name, v, 1);
      else ::unsetenv(name);
    }
    ::unsetenv("LC_MESSAGES");
    EXPECT_EQ(app::preferred_language(), c.out) << (c.language ? c.language : "") << "|" << (c.lang ? c.lang : "");
  }
  // Clears the variables so that later tests see no locale left from here.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LANG"}) ::unsetenv(name);
}

class ShellCommandsTest : public TempHome {};

TEST_F(ShellCommandsTest, OsInfoKeysInOrder) {
  CmdsApp app;
  ASSERT_TRUE(app.ready());
  auto out = app.call("get_os_info");
  ASSERT_TRUE(out.ok) << out.payload_json;
  auto v = json::parse(out.payload_json);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  // Compares in iteration order, so the keys must come in exactly this order, not just be present.
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "version", "hostname", "locale"}));
  EXPECT_EQ((*v)["platform"], "linux");
  EXPECT_EQ((*v)["version"], app::normalize_os_version(app::system_version_id()));
  // A byte body does not matter to a command without page arguments.
  backends::headless::CallRequest r;
  // A call carrying raw bytes still gets the same answer, because this command reads no page
  // arguments.
  r.command = "get_os_info";
  r.bytes = std::vector<std::uint8_t>{1, 2, 3};
  auto bytes = app.backend.call(std::move(r));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->payload_json, out.payload_json);
}

TEST_F(ShellCommandsTest, ExitAppAsksFirstWhileAnySessionIsOpen) {
  struct Case {
    std::string args;
    std::optional<std::string> session_kind;  // none: no session open
    bool exits;
  };
  // Only force true exits while a session is open. Null, false or no force behave alike.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, true},
      {R"({"force":null})", std::nullopt, true},
      {R"({"force":false})", std::nullopt, true},
      {"{}", "chat-message", false},
      {R"({"force":null})", "microphone-prompt", false},
      {R"({"force":false})", "incoming", false},
      {R"({"force":true})", "incoming", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " " + c.session_kind.value_or("(none)"));
    // Resets process-wide state so that a session opened in one case is not still open in the
    // next.
    reset_process_state();
    if (c.session_kind) open_session("s1", *c.session_kind);
    CmdsApp app;
    ASSERT_TRUE(app.ready());
    (void)app.backend.take_log();
    auto out = app.call("exit_app", c.args);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.payload_json, "null");
    if (c.exits) {
      EXPECT_EQ(app.wait_finished(), 0);
      auto exits = app.take_ops("exit");
      ASSERT_EQ(exits.size(), 1u);
      EXPECT_EQ(exits[0]["code"], 0);
      continue;
    }
    // Instead of exiting, the command broadcasts confirm-quit to every window with no payload and
    // brings main into view with focus.
    auto events = app.backend.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "*");
    EXPECT_EQ(events[0].name, "confirm-quit");
    EXPECT_FALSE(events[0].payload_json.has_value());
    auto main = app.backend.window_state("main");
    ASSERT_TRUE(main && *main);
    EXPECT_TRUE((*main)->visible);
    EXPECT_TRUE((*main)->focused);
    EXPECT_TRUE(app.take_ops("exit").empty());
    // Still running: a later call is answered.
    EXPECT_TRUE(app.call("set_taskbar_overlay", R"({"state":"x"})").ok);
  }
}

TEST_F(ShellCommandsTest, ExitAppRefusesAForceThatIsNotABoolean) {
  CmdsApp app;
  auto out = app.call("exit_app", R"({"force":"yes"})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload_json,
            json_text("invalid args `force` for command `exit_app`: invalid type: string \"yes\", expected a boolean"));
  EXPECT_TRUE(app.take_ops("exit").empty());
}

TEST_F(ShellCommandsTest, DevtoolsAndTaskbarOverlay) {
  CmdsApp app;
  (void)app.backend.take_log();
  // Any state string is accepted and nothing is done, but the state key is still required.
  EXPECT_EQ(app.call("set_taskbar_overlay", R"({"state":"anything"})").payload_json, "null");
  EXPECT_EQ(app.call("set_taskbar_overlay", "{}").payload_json,
            json_text("invalid args `state` for command `set_taskbar_overlay`: command set_taskbar_overlay missing "
                      "required key state"));
  EXPECT_TRUE(app.backend.take_log().empty());  // the overlay touches nothing

  auto opened = app.call("open_devtools");
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.payload_json, "null");
  EXPECT_TRUE((*app.backend.window_state("main"))->devtools_open);

  // Asked from a popup once "main" is gone.
  shell::WindowSettings popup;
  popup.label = "status-popup";
  popup.url = "https://selka.example/status";
  ASSERT_TRUE(app.handle()->create_window(popup));
  ASSERT_TRUE(app.backend.user_close("main"));
  // The third argument names the calling window. With main closed, the command fails instead of
  // opening devtools elsewhere.
  auto gone = app.call("open_devtools", "{}", "status-popup");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.payload_json, json_text("Main window not found"));
}

}  // namespace
}  // namespace selka::cmds_test
