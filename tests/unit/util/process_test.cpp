#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace selka::util
