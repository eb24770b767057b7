// The key-mapping tool inside the whole program: selka-harness answers one
// line per operation on its standard output, and a tool that prints and
// reads runs while headset commands wait for it. Every answer must stay on
// its own operation's line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/patience.hpp"
#include "support/temp_home.hpp"
#include "tool_support.hpp"

extern char** environ;

namespace selka::headset_hid {
namespace {

// Runs the harness on `input` (lines) to its end, in a home of its own.
// Gives its output lines, or nothing when it did not end within the bound.
std::optional<std::vector<std::string>> run_harness(const std::filesystem::path& dir,
                                                    const std::vector<std::string>& input) {
  const auto in_file = dir / "input.jsonl";
  const auto out_file = dir / "output.jsonl";
  {
    std::ofstream in(in_file);
    for (const auto& line : input) in << line << "\n";
  }
  for (const char* sub : {"home", "data", "config", "runtime"}) std::filesystem::create_directories(dir / sub);
  selka::testing::ScopedEnv env;
  env.set("HOME", (dir / "home").string());
  env.set("XDG_DATA_HOME", (dir / "data").string());
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_RUNTIME_DIR", (dir / "runtime").string());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = SELKA_HARNESS;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::nullopt;

  // Only a bound on a hang: a tool waiting on the harness's input would
  // hold a headset command, and the harness with it.
  int status = 0;
  if (!selka::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::ifstream out(out_file);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

TEST(HeadsetToolInTheHarness, AnswersStayOnTheirOwnLinesWhileTheToolPrints) {
  selka::testing::TempDir dir("harness-tool");
  testing::StandInTool tool(dir.path());
  const std::string headset =
      R"({"op":"headset_plug","path":"/dev/hidraw3","name":"Desk","vendor_id":4660,"product_id":171,)"
      R"("descriptor":"05 0b 09 05 a1 01 85 01 15 00 25 01 09 20 09 2f 75 01 95 02 81 02 95 06 81 03 c0"})";
  const std::string tray = R"({"op":"call","cmd":"get_initial_tray_menu_state"})";
  const auto output = run_harness(dir.path(), {
                                                  R"({"op":"headset_tool","path":")" + tool.path().string() + R"("})",
                                                  headset,
                                                  R"({"op":"call","cmd":"headset_start","args":{"deviceId":"/dev/hidraw3"}})",
                                                  tray,
                                                  R"({"op":"call","cmd":"headset_stop"})",
                                                  tray,
                                                  R"({"op":"headset_device"})",
                                                  R"({"op":"exit"})",
                                              });
  ASSERT_TRUE(output) << "the harness did not end";
  EXPECT_EQ(*output, (std::vector<std::string>{
                         R"({"ok":null})",
                         R"({"ok":null})",
                         R"({"ok":null})",
                         R"({"ok":"visible"})",
                         R"({"ok":null})",
                         R"({"ok":"visible"})",
                         R"({"ok":{"open_attempts":["/dev/hidraw3"]}})",
                         R"({"ok":null})",
                     }));
  // The tool did run, at the start and the stop, and read nothing.
  const auto runs = tool.runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    EXPECT_TRUE(run.at("args").starts_with(R"(property|--matching|{"VendorID":0x1234,"ProductID":0xab}|--set|)"))
        << run.at("args");
    EXPECT_EQ(run.at("stdin"), "0");
  }
  EXPECT_TRUE(runs[1].at("args").ends_with(R"(|{"UserKeyMapping":[]})")) << runs[1].at("args");
}

}  // namespace
}  // namespace selka::headset_hid
