#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "backends/gtk/single_instance.hpp"
#include "support/patience.hpp"
#include "support/temp_home.hpp"

namespace selka::backends::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private runtime folder per test.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    folder_ = root_ / "com.drennet.selka";
  }

  // What the running instance does with a start's reply: carries the start
  // out at once, keeps it for the test to answer, or drops it unanswered.
  enum class Answer { AtOnce, Later, Never };
  struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::vector<std::string>, std::string>> starts;
    std::vector<SingleInstance::Reply> replies;
    Answer answer = Answer::AtOnce;

    bool wait_for_start() {
      std::unique_lock lock(m);
      return cv.wait_for(lock, selka::testing::kPatience, [&] { return !starts.empty(); });
    }
  };
  SingleInstance::Handler recorder(Received& r) {
    return [&r](std::vector<std::string> args, std::string cwd, SingleInstance::Reply reply) {
      std::lock_guard lock(r.m);
      r.starts.emplace_back(std::move(args), std::move(cwd));
      if (r.answer == Answer::AtOnce) reply.carried_out();
      else if (r.answer == Answer::Later) r.replies.push_back(std::move(reply));
      r.cv.notify_all();
    };
  }

  fs::path root_;
  selka::testing::TempDir dir_{"si"};
  fs::path folder_;
};

// What a start on another thread comes back with. Not the claim itself:
// GCC 12 at -O2 warns that std::async's move of a Result<Claim> frees a
// pointer that is not on the heap.
Result<bool> handed_off(Result<SingleInstance::Claim> claim) {
  if (!claim) return std::unexpected(std::move(claim.error()));
  return claim->handed_off();
}

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsOverAndEnds) {
  Received received;
  auto first = SingleInstance::claim(folder_, {"/usr/bin/selka"}, "/home/a", recorder(received));
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->handed_off());

  // Any bytes an argument vector may hold arrive unchanged.
  const std::vector<std::string> args = {"/usr/bin/selka", "selka://auth?code=1&state=2", std::string("a\0b", 3),
                                         "", "\xff\xfe not UTF-8"};
  auto second =
      SingleInstance::claim(folder_, args, "/home/b", [](auto, auto, auto) { ADD_FAILURE() << "second listened"; });
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_off());
  std::unique_lock lock(received.m);
  ASSERT_TRUE(received.cv.wait_for(lock, selka::testing::kPatience, [&] { return !received.starts.empty(); }));
  EXPECT_EQ(received.starts[0].first, args);
  EXPECT_EQ(received.starts[0].second, "/home/b");
}

// A second start ends (status 0 for the program) only once the running
// instance has carried its request out: one still starting keeps it until
// it can.
TEST_F(SingleInstanceTest, ASecondStartEndsOnlyOnceItsRequestWasCarriedOut) {
  Received received;
  received.answer = Answer::Later;
  auto first = SingleInstance::claim(folder_, {"selka", "--launched-by-autostart"}, "/", recorder(received));
  ASSERT_TRUE(first) << first.error();
  auto second = std::async(std::launch::async, [&] {
    return handed_off(
        SingleInstance::claim(folder_, {"selka"}, "/", [](auto, auto, auto) { ADD_FAILURE() << "second listened"; }));
  });
  ASSERT_TRUE(received.wait_for_start());
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the second start ended before its request ran";
  {
    std::lock_guard lock(received.m);
    ASSERT_EQ(received.replies.size(), 1u);
    received.replies.front().carried_out();
  }
  auto handed = second.get();
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_TRUE(*handed);
}

// A running instance that cannot carry a start out (it is ending) drops the
// reply: the second start does not end as if it had been, but takes the
// instance over once the first has given it up.
TEST_F(SingleInstanceTest, AStartTheInstanceCannotCarryOutTakesItOverOnceItHasEnded) {
  Received received;
  received.answer = Answer::Never;
  auto first = SingleInstance::claim(folder_, {"selka"}, "/", recorder(received));
  ASSERT_TRUE(first) << first.error();
  Received later;
  auto second = std::async(std::launch::async, [&] {
    return handed_off(SingleInstance::claim(folder_, {"selka", "selka://auth?code=1"}, "/", recorder(later)));
  });
  ASSERT_TRUE(received.wait_for_start());
  first->primary->release();
  auto taken = second.get();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_FALSE(*taken);
}

TEST_F(SingleInstanceTest, TheFolderIsPrivateAndTheClaimEndsWithRelease) {
  Received received;
  auto first = SingleInstance::claim(folder_, {"selka"}, "/", recorder(received));
  ASSERT_TRUE(first);
  struct stat st{};
  ASSERT_EQ(lstat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(first->primary->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);

  first->primary->release();
  EXPECT_FALSE(fs::exists(folder_ / "instance.sock"));
  // Released: the next start is the first again.
  auto next = SingleInstance::claim(folder_, {"selka"}, "/", recorder(received));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->handed_off());
}

TEST_F(SingleInstanceTest, AnOpenFolderIsMadePrivateAndAForeignOneRefused) {
  ASSERT_TRUE(fs::create_directory(folder_));
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  Received received;
  auto first = SingleInstance::claim(folder_, {"selka"}, "/", recorder(received));
  ASSERT_TRUE(first) << first.error();
  struct stat st{};
  ASSERT_EQ(lstat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  first->primary->release();

  // A symbolic link in the folder's place is not followed.
  fs::remove_all(folder_);
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", folder_);
  auto linked = SingleInstance::claim(folder_, {"selka"}, "/", recorder(received));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), folder_.string() + " is not a folder");

  if (getuid() == 0) {
    // Root can make a folder that belongs to someone else.
    fs::remove(folder_);
    fs::create_directory(folder_);
    ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
    auto foreign = SingleInstance::claim(folder_, {"selka"}, "/", recorder(received));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), folder_.string() + " belongs to another user");
  }
}

TEST_F(SingleInstanceTest, AStaleSocketFromAnEndedInstanceDoesNotBlockTheNextStart) {
  Received received;
  {
    auto first = SingleInstance::claim(folder_, {"selka"}, "/", recorder(received));
    ASSERT_TRUE(first);
  }
  // What a crashed instance leaves: a socket file nobody listens on, and no
  // lock (it went with the process).
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (folder_ / "instance.sock").c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  auto next = SingleInstance::claim(folder_, {"selka"}, "/", recorder(received));
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(next->handed_off());
}

TEST(InstanceFolder, RuntimeFolderOrPrivateTmp) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(instance_folder("com.drennet.selka"), fs::path("/run/user/1000/com.drennet.selka"));
  setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(instance_folder("com.drennet.selka"), fs::path("/tmp/com.drennet.selka-" + std::to_string(getuid())));
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(instance_folder("com.drennet.selka"), fs::path("/tmp/com.drennet.selka-" + std::to_string(getuid())));
  if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace selka::backends::gtk
