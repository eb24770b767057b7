/*
 * Tests the save_text_file command on the headless backend. Each call takes one queued dialog
 * answer, opens exactly one save panel that suggests the page's file name, writes the contents to
 * the chosen path, and replies with that path as JSON, or "null" when the panel is cancelled.
 * Further cases cover a missing argument, a main loop that has already ended, and a folder the
 * user cannot write to. For the last case the test binary runs itself again as an unprivileged
 * user when it is started as root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/save_file.hpp"
#include "cmds_support.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"

namespace selka::cmds_test {
namespace {

using backends::headless::DialogAnswer;

// Its presence tells a child run to take the check branch, and its value carries the locked
// folder's path.
constexpr const char* kLockedDirVariable = "SELKA_CMDS_TEST_LOCKED_DIR";

class SaveFileTest : public TempHome {
 protected:
  // Builds the compact JSON object the command parses, with the two keys it requires.
  std::string args(std::string_view name, std::string_view contents) {
    json::Value a = json::Value::object();
    a["fileName"] = std::string(name);
    a["contents"] = std::string(contents);
    return json::write_compact(a);
  }
};

TEST_F(SaveFileTest, PanelOutcomesAndExactBytes) {
  const fs::path dir = root_ / "saved";
  fs::create_directories(dir);
  // The old text is longer than "new", so an exact read-back proves the replacement truncates. The
  // 0640 mode is checked after the loop.
  std::ofstream(dir / "existing.txt") << "old text that is longer than the new one\n";
  ::chmod((dir / "existing.txt").c_str(), 0640);

  struct Case {
    std::string name;
    DialogAnswer answer;
    std::string contents;
    std::string reply;  // the page's answer (JSON)
    std::optional<std::string> file_after;
  };
  // CR-LF pairs, a tab, multi-byte characters and no final newline together show that the bytes
  // are written exactly as given.
  const std::string crlf = "line one\r\nline two \xE2\x82\xAC\r\n\tno newline at end";
  const std::vector<Case> cases = {
      {"cancelled.txt", DialogAnswer::cancel(), "text", "null", std::nullopt},
      {"empty.txt", DialogAnswer::with_text((dir / "empty.txt").string()), "", json_text((dir / "empty.txt").string()), ""},
      {"bytes.txt", DialogAnswer::with_text((dir / "bytes.txt").string()), crlf, json_text((dir / "bytes.txt").string()),
       crlf},
      {"existing.txt", DialogAnswer::with_text((dir / "existing.txt").string()), "new",
       json_text((dir / "existing.txt").string()), "new"},
      // The name field shows exactly what the page gave, even nothing.
      {"", DialogAnswer::with_text((dir / "chosen").string()), "x", json_text((dir / "chosen").string()), "x"},
  };
  CmdsApp app;
  ASSERT_TRUE(app.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)app.backend.take_log();
    app.backend.queue_dialog_answers({c.answer});
    auto out = app.call("save_text_file", args(c.name, c.contents));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.payload_json, c.reply);
    auto panels = app.take_ops("save_panel");
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0]["suggested_name"], c.name);
    // A cancelled answer carries no text, so the path falls back to dir / name, which must then
    // not exist.
    const fs::path written = c.answer.text ? fs::path(*c.answer.text) : dir / c.name;
    if (c.file_after) {
      auto text = util::read_file(written);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, *c.file_after);
    } else {
      EXPECT_FALSE(fs::exists(written));
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "existing.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // a replaced file keeps its permissions
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  // The listing shows that "cancelled.txt" was never created and that no stray files are left
  // beside the saved ones.
  EXPECT_EQ(left, (std::vector<std::string>{"bytes.txt", "chosen", "empty.txt", "existing.txt"}));
}

TEST_F(SaveFileTest, MissingArgumentsAndAnEndedLoop) {
  CmdsApp app;
  EXPECT_EQ(app.call("save_text_file", "{}").payload_json,
            json_text("invalid args `fileName` for command `save_text_file`: command save_text_file missing required "
                      "key fileName"));
  EXPECT_TRUE(app.take_ops("save_panel").empty());

  // With run_on_main failing as if the loop had ended, the call fails with a runtime error before
  // any panel is opened.
  app.backend.inject_failure("run_on_main", "", std::string(shell::kLoopEndedError));
  auto out = app.call("save_text_file", args("a.txt", "x"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload_json, json_text("runtime error: failed to send message to the webview"));
  EXPECT_TRUE(app.take_ops("save_panel").empty());
}

// Writing into a folder the user may not write to fails with the system's
// text. Root writes anywhere, so as root the check runs again in a child
// process as the unprivileged user "nobody".
TEST_F(SaveFileTest, UnwritableFolderGivesThePermissionText) {
  // Child branch: the variable is set only by the root parent below, so a normal run never reaches
  // here.
  if (const char* locked = std::getenv(kLockedDirVariable)) {
    CmdsApp app;
    app.backend.queue_dialog_answers({DialogAnswer::with_text((fs::path(locked) / "out.txt").string())});
    auto out = app.call("save_text_file", args("out.txt", "secret"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.payload_json, json_text("Permission denied (os error 13)"));
    EXPECT_FALSE(fs::exists(fs::path(locked) / "out.txt"));
    return;
  }
  const fs::path locked = root_ / "locked";
  fs::create_directories(locked);
  ::chmod(root_.c_str(), 0755);
  ::chmod(locked.c_str(), 0555);
  // A non-root user is already refused by the 0555 folder, so write_text can be checked directly
  // in-process.
  if (::geteuid() != 0) {
    auto r = app::write_text(locked / "out.txt", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
    return;
  }
  ::setenv(kLockedDirVariable, locked.c_str(), 1);
  // Reruns this same binary, filtered to this test alone, as the unprivileged user. The variable
  // is set only around the spawn, so the child takes the first branch.
  auto child = util::spawn_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    fs::read_symlink("/proc/self/exe").string(),
                                    "--gtest_filter=SaveFileTest.UnwritableFolderGivesThePermissionText"},
                                   true);
  ::unsetenv(kLockedDirVariable);
  ASSERT_TRUE(child && *child) << "setpriv could not start";
  EXPECT_TRUE((*child)->success()) << "the check as nobody failed";
  // The parent confirms that the child's refused write left the locked folder empty.
  EXPECT_TRUE(fs::is_empty(locked));
}

}  // namespace
}  // namespace selka::cmds_test
