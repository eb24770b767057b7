/*
 * Tests the login item that starts the program at login through a desktop entry in the autostart
 * folder: the quoting of its Exec line, enabling and disabling across awkward folder names, the
 * error texts for a missing, relative or blocked program path, and how the folder follows
 * XDG_CONFIG_HOME and HOME. The fixture tests each run under a private HOME from TempHome, where
 * by default the folder is root_/config/autostart. The command test puts its own LoginItem into
 * the app state from CmdsApp's setup hook. The last test registers none and relies on the commands
 * falling back to the running executable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/login_item.hpp"
#include "cmds_support.hpp"
#include "support/desktop_exec.hpp"
#include "util/atomic_file.hpp"

namespace selka::cmds_test {
namespace {

// The path holds one backslash; the Exec rule doubles it to two and the file's string rule doubles
// those to four, which the literal below spells with eight escaped characters.
TEST(ExecQuotingTest, EntryEscapesTheFileFormatLast) {
  const std::string entry = app::desktop_entry("Selka", "/opt/a\\b", {"--launched-by-autostart"});
  // The Exec rule gives "/opt/a\\b"; the file's string rule doubles each
  // backslash again.
  EXPECT_NE(entry.find("\nExec=\"/opt/a\\\\\\\\b\" --launched-by-autostart\n"), std::string::npos) << entry;
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n"));
}

class LoginItemTest : public TempHome {
 protected:
  // Creates an executable script stub under root_, with its folders, so the login item finds a
  // real program at that path.
  fs::path program(const std::string& relative) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

TEST_F(LoginItemTest, EntryStartsTheProgramWithTheLaunchFlag) {
  const std::vector<std::string> folders = {"plain", "with space", "per%cent", "both %u and space", "quote\"dollar$",
                                            "back\\slash"};
  // Each folder name carries something the Exec quoting must survive: a space, a percent sign, a
  // field code such as %u, a quote and dollar, a backslash; exec_argv splits the written Exec line
  // back into arguments, which must give the original path.
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const fs::path exe = program(folder + "/selka");
    const fs::path entry = root_ / "config" / "autostart" / "com.drennet.selka.desktop";
    app::LoginItem item(entry, exe, {"--launched-by-autostart"});
    ASSERT_TRUE(item.enable());
    EXPECT_TRUE(*item.is_enabled());
    EXPECT_EQ(selka::testing::exec_argv(entry, "Desktop Entry"),
              (std::vector<std::string>{exe.string(), "--launched-by-autostart"}));
    ASSERT_TRUE(item.disable());
    EXPECT_FALSE(*item.is_enabled());
  }
}

TEST_F(LoginItemTest, ServiceFailuresAreTheirTexts) {
  const fs::path entry = root_ / "config" / "autostart" / "com.drennet.selka.desktop";
  const fs::path missing = root_ / "nowhere" / "selka";
  auto absent = app::LoginItem(entry, missing, {}).enable();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "app path doesn't exist: " + missing.string());
  // A relative path that exists from the working folder.
  const fs::path cwd = fs::current_path();
  program("rel/selka");
  // The working folder is restored before any assertion, so a failing check cannot leave later
  // tests in root_.
  fs::current_path(root_);
  auto relative = app::LoginItem(entry, "rel/selka", {}).enable();
  fs::current_path(cwd);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "app path is not absolute: rel/selka");
  // Neither refused enable wrote the entry.
  EXPECT_FALSE(fs::exists(entry));

  // The autostart folder's place is taken by a file.
  fs::create_directories(root_ / "blocked");
  // A plain file where the autostart folder belongs makes folder creation fail with the operating
  // system's text.
  std::ofstream(root_ / "blocked" / "autostart") << "";
  auto blocked = app::LoginItem(root_ / "blocked" / "autostart" / "com.drennet.selka.desktop", program("bin/selka"), {}).enable();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");
}

TEST_F(LoginItemTest, AutostartFolderFollowsXdgConfigHome) {
  EXPECT_EQ(app::autostart_dir(), root_ / "config" / "autostart");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(app::autostart_dir(), root_ / "home" / ".config" / "autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(app::autostart_dir(), root_ / "home" / ".config" / "autostart");
  ::unsetenv("HOME");
  // With neither variable set there is no folder, and enable on the running program reports that
  // instead of writing anywhere.
  EXPECT_EQ(app::autostart_dir(), std::nullopt);
  auto r = app::LoginItem::for_running_program().enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
}

TEST_F(LoginItemTest, CommandsOnTheRegisteredService) {
  const fs::path exe = program("my apps/100%/selka");
  const fs::path entry = root_ / "config" / "autostart" / "com.drennet.selka.desktop";
  AppOptions options;
  // Captures entry and exe by reference; both outlive app, which is declared after them. The
  // registered item replaces the running-program fallback.
  options.setup = [&](shell::ShellHandle app) {
    app.state().put<app::LoginItem>(app::LoginItem(entry, exe, {"--launched-by-autostart"}));
  };
  CmdsApp app(options);
  ASSERT_TRUE(app.ready());
  struct Step {
    std::string command, args, answer;
    bool entry_exists;
  };
  // Disabling when already off answers null; enabling twice rewrites the entry; a missing enabled
  // key is a decoding refusal that leaves the existing entry in place.
  const std::vector<Step> steps = {
      {"is_autostart_enabled", "{}", "false", false},
      {"set_autostart", R"({"enabled":false})", "null", false},  // already off: no error
      {"set_autostart", R"({"enabled":true})", "null", true},
      {"set_autostart", R"({"enabled":true})", "null", true},  // rewritten
      {"is_autostart_enabled", "{}", "true", true},
      {"set_autostart", "{}",
       json_text("invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"),
       true},
      {"set_autostart", R"({"enabled":false})", "null", false},
      {"is_autostart_enabled", "{}", "false", false},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(app.call(s.command, s.args).payload_json, s.answer) << s.command << " " << s.args;
    EXPECT_EQ(fs::exists(entry), s.entry_exists) << s.command << " " << s.args;
  }
  ASSERT_TRUE(app.call("set_autostart", R"({"enabled":true})").ok);
  auto text = util::read_file(entry);
  ASSERT_TRUE(text);
  // The percent sign in the folder name is written doubled in the Exec line, so "100%" appears as
  // "100%%".
  EXPECT_NE(text->find("Exec=\"" + (root_ / "my apps/100%%/selka").string() + "\" --launched-by-autostart\n"),
            std::string::npos)
      << *text;
}

// An entry an earlier build wrote under the old name keeps starting the
// program at login unless the setting takes it along; another program's file
// of that name is not ours to touch.
TEST_F(LoginItemTest, TheOldNamedEntryOfThisProgramGoesWithTheSetting) {
  const fs::path exe = program("bin/selka");
  const fs::path dir = root_ / "config" / "autostart";
  const fs::path entry = dir / "com.drennet.selka.desktop";
  const fs::path legacy = dir / "selka.desktop";
  const std::string ours = app::desktop_entry("Selka", exe, {"--launched-by-autostart"});
  const std::string foreign = app::desktop_entry("Selka Notes", exe, {"--minimized"});
  struct Case {
    const char* name;
    const std::string* legacy_text;
    bool enabled_before;
    bool legacy_after_disable;
    bool legacy_after_enable;
  };
  // An old-named entry written for this program counts as enabled and is removed by both disable
  // and enable; one with another name and flag does not count and survives both.
  const std::vector<Case> cases = {
      {"ours", &ours, true, false, false},
      {"another program's", &foreign, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir);
    app::LoginItem item(entry, exe, {"--launched-by-autostart"}, legacy);
    std::ofstream(legacy) << *c.legacy_text;
    EXPECT_EQ(*item.is_enabled(), c.enabled_before);
    ASSERT_TRUE(item.disable());
    EXPECT_FALSE(*item.is_enabled());
    EXPECT_EQ(fs::exists(legacy), c.legacy_after_disable);

    std::ofstream(legacy) << *c.legacy_text;
    ASSERT_TRUE(item.enable());
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(fs::exists(legacy), c.legacy_after_enable);
    ASSERT_TRUE(item.disable());
    // Removing the folder lets the next case start with no entry of either name.
    fs::remove_all(dir);
  }
}

// With no LoginItem in the state the command uses /proc/self/exe, the test binary itself, so its
// resolved path must appear in the entry.
TEST_F(LoginItemTest, WithoutARegisteredServiceTheRunningProgramIsUsed) {
  CmdsApp app;
  EXPECT_EQ(app.call("set_autostart", R"({"enabled":true})").payload_json, "null");
  const fs::path entry = root_ / "config" / "autostart" / "com.drennet.selka.desktop";
  ASSERT_TRUE(fs::exists(entry));
  auto text = util::read_file(entry);
  EXPECT_NE(text->find(fs::read_symlink("/proc/self/exe").string()), std::string::npos);
  EXPECT_EQ(app.call("is_autostart_enabled").payload_json, "true");
}

}  // namespace
}  // namespace selka::cmds_test
