#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "support/patience.hpp"
#include "util/os_error.hpp"
#include "util/process.hpp"

namespace selka::util {
namespace {

ExitStatus run(const std::vector<std::string>& argv) {
  auto r = spawn_process(argv, true);
  EXPECT_TRUE(r.has_value()) << (r ? "" : os_error_text(r.error()));
  if (!r || !*r) return {};
  return **r;
}

TEST(SpawnProcess, ReportsExitCodeAndSignal) {
  EXPECT_TRUE(run({"/bin/true"}).success());
  auto seven = run({"/bin/sh", "-c", "exit 7"});
  EXPECT_EQ(seven.code, 7);
  EXPECT_FALSE(seven.success());
  auto killed = run({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.code, std::nullopt);
  EXPECT_EQ(killed.signal, SIGTERM);
}

TEST(SpawnProcess, ArgumentsReachTheProgramUnsplitAndUninterpreted) {
  // Through a shell "a; exit 3" would end with status 3, and '$HOME' would
  // expand; as plain arguments both compare equal to themselves.
  EXPECT_TRUE(run({"/usr/bin/test", "a; exit 3", "=", "a; exit 3"}).success());
  EXPECT_TRUE(run({"/usr/bin/test", "$HOME x", "=", "$HOME x"}).success());
  EXPECT_EQ(run({"/usr/bin/test", "a b", "=", "a"}).code, 1);
}

TEST(SpawnProcess, MissingProgramGivesOsErrorText) {
  // A PATH entry this user may not search turns a miss into EACCES; keep the
  // search to folders everyone can read.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  for (const char* program : {"/nonexistent/selka-tool", "selka-no-such-program-anywhere"}) {
    SCOPED_TRACE(program);
    for (bool wait : {true, false}) {
      auto r = spawn_process({program}, wait);
      ASSERT_FALSE(r);
      EXPECT_EQ(os_error_text(r.error()), "No such file or directory (os error 2)");
    }
  }
  EXPECT_FALSE(spawn_process({}, true));
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(SpawnProcess, InheritedDescriptorsAreClosedInTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  // The descriptor is open here...
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  // ...and absent in the child.
  EXPECT_EQ(run({"/usr/bin/test", "-e", path}).code, 1);
  ::close(fd);
}

TEST(SpawnProcess, WithoutWaitReturnsAtOnce) {
  auto r = spawn_process({"/bin/true"}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

// run_collecting_output with a bound on a hang: nothing when the run did not
// return within it. A test that meets the bound leaves the run behind.
std::optional<std::expected<Collected, std::error_code>> collect(const std::vector<std::string>& argv) {
  auto run = std::make_shared<std::promise<std::expected<Collected, std::error_code>>>();
  auto result = run->get_future();
  std::thread([run, argv] { run->set_value(run_collecting_output(argv)); }).detach();
  if (result.wait_for(selka::testing::kPatience) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(RunCollectingOutput, CollectsBothStreamsAndTheStatus) {
  struct Case {
    std::vector<std::string> argv;
    std::string output;
    std::optional<int> code;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; echo more"}, "out\nerr\nmore\n", 0},
      {{"/bin/sh", "-c", "printf partial; exit 3"}, "partial", 3},
      {{"/bin/true"}, "", 0},
      // Arguments reach it as they are, never through a shell of ours.
      {{"/bin/echo", "a; exit 3", "$HOME"}, "a; exit 3 $HOME\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto r = collect(c.argv);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->output, c.output);
    EXPECT_EQ((*r)->status.code, c.code);
  }
}

TEST(RunCollectingOutput, KeepsTheStartOfAnEndlessOutputAndStillWaitsForTheEnd) {
  auto r = collect({"/bin/sh", "-c", "head -c 300000 /dev/zero; exit 4"});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->output, std::string(kMaxCollectedOutput, '\0'));
  EXPECT_EQ((*r)->status.code, 4);
}

TEST(RunCollectingOutput, TheProgramReadsEmptyInputAndNoDescriptorOfOurs) {
  // Our standard input is a pipe that stays open and brings nothing: a
  // program reading it would wait for ever.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int saved_in = ::dup(0);
  ::dup2(ends[0], 0);
  const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 3);
  const std::string path = "/proc/self/fd/" + std::to_string(inheritable);
  auto read_input = collect({"/bin/sh", "-c", "wc -c; readlink /proc/self/fd/0"});
  auto inherited = collect({"/usr/bin/test", "-e", path});
  ::close(ends[1]);
  ::dup2(saved_in, 0);
  ::close(saved_in);
  ::close(ends[0]);
  ::close(inheritable);
  ASSERT_TRUE(read_input) << "the program waited on our input";
  ASSERT_TRUE(*read_input);
  EXPECT_EQ((*read_input)->output, "0\n/dev/null\n");
  ASSERT_TRUE(inherited && *inherited);
  EXPECT_EQ((*inherited)->status.code, 1) << "the program holds " << path;
}

TEST(RunCollectingOutput, ReturnsWhenTheProgramEndsThoughWhatItStartedHoldsTheOutput) {
  // The background sleep keeps the output pipe open far beyond the bound.
  auto r = collect({"/bin/sh", "-c", "sleep 300 & echo $!"});
  ASSERT_TRUE(r) << "the run waited for the program's own child";
  ASSERT_TRUE(*r);
  const pid_t left_behind = std::stoi((*r)->output);
  EXPECT_EQ(::kill(left_behind, SIGKILL), 0);
  EXPECT_EQ((*r)->status.code, 0);
}

TEST(RunCollectingOutput, AMissingProgramGivesTheOsError) {
  auto r = collect({"/nonexistent/selka-tool", "x"});
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(os_error_text(r->error()), "No such file or directory (os error 2)");
  r = collect({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace selka::util
