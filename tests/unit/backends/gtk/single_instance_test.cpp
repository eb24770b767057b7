#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  struct Start {
    std::vector<std::string> args;
    std::string cwd;
    shell::ActionProof proof;
  };
  struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Start> starts;
    std::vector<SingleInstance::Reply> replies;
    Answer answer = Answer::AtOnce;

    bool wait_for_start() {
      std::unique_lock lock(m);
      return cv.wait_for(lock, selka::testing::kPatience, [&] { return !starts.empty(); });
    }
  };
  SingleInstance::Handler recorder(Received& r) {
    return [&r](std::vector<std::string> args, std::string cwd, shell::ActionProof proof, SingleInstance::Reply reply) {
      std::lock_guard lock(r.m);
      r.starts.push_back(Start{std::move(args), std::move(cwd), std::move(proof)});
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
  auto first = SingleInstance::claim(folder_, {"/usr/bin/selka"}, "/home/a", {}, recorder(received));
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->handed_off());

  // Any bytes an argument vector may hold arrive unchanged, and so does the
  // launcher's proof beside them.
  const std::vector<std::string> args = {"/usr/bin/selka", "selka://auth?code=1&state=2", std::string("a\0b", 3),
                                         "", "\xff\xfe not UTF-8"};
  const shell::ActionProof proof{.startup_id = "gnome-shell/Selka/1234-5-host_TIME98765",
                                 .activation_token = "0e2c4b1a-token"};
  auto second = SingleInstance::claim(folder_, args, "/home/b", proof,
                                      [](auto, auto, auto, auto) { ADD_FAILURE() << "second listened"; });
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_off());
  EXPECT_FALSE(second->gave_up);
  std::unique_lock lock(received.m);
  ASSERT_TRUE(received.cv.wait_for(lock, selka::testing::kPatience, [&] { return !received.starts.empty(); }));
  EXPECT_EQ(received.starts[0].args, args);
  EXPECT_EQ(received.starts[0].cwd, "/home/b");
  EXPECT_EQ(received.starts[0].proof, proof);
}

// What comes over the socket is a local process's word: a proof that no
// launcher gives (a text that is no UTF-8, would steer a terminal, or runs
// long) arrives as none, and the start is carried out. Spaces, quotes,
// backslashes and text in any language are a launcher's to use: GDK escapes
// them in the message that ends the start.
TEST_F(SingleInstanceTest, OnlyAProofALauncherCouldGiveArrives) {
  Received received;
  auto first = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
  ASSERT_TRUE(first) << first.error();
  struct Case {
    const char* name;
    std::string id;
    bool kept;
  };
  const Case cases[] = {
      {"a launcher's id", "launcher/selka/42-0-host_TIME123456", true},
      {"the longest kept", std::string(4096, 'x'), true},
      {"too long", std::string(4097, 'x'), false},
      {"a space", "id SCREEN=1", true},
      {"quotes", "id\"'", true},
      {"a backslash", "id\\", true},
      {"not ASCII", "Caf\xc3\xa9/selka-\xe7\x94\xb5\xe8\xaf\x9d_TIME1", true},
      {"a control character", "id\x1b]0;title\x07", false},
      {"DEL", "id\x7f", false},
      {"a C1 control character", "id\xc2\x9b" "2J", false},
      {"no UTF-8", "id\xc3", false},
      {"an overlong encoding", "id\xc0\xaf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(received.m);
      received.starts.clear();
    }
    auto second = SingleInstance::claim(folder_, {"selka", "--launcher-action=open"}, "/",
                                        {.startup_id = c.id, .activation_token = c.id}, recorder(received));
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(received.wait_for_start());
    std::lock_guard lock(received.m);
    EXPECT_EQ(received.starts[0].args, (std::vector<std::string>{"selka", "--launcher-action=open"}));
    const std::string expected = c.kept ? c.id : std::string();
    EXPECT_EQ(received.starts[0].proof, (shell::ActionProof{.startup_id = expected, .activation_token = expected}));
  }
}

// A running instance from before the proof (one that runs on after an
// update) reads a start's message as it always did: the start's own
// arguments, then the proof as arguments that no command line can hold,
// which it takes for neither links nor options. It carries the start out.
TEST_F(SingleInstanceTest, AnInstanceFromBeforeTheProofCarriesAStartWithOneOut) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  const int lock = open((folder_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (folder_ / "instance.sock").c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The message as an instance from before reads it: a length, then the
  // arguments' count, each argument and the folder, each with its length.
  auto old_instance = std::async(std::launch::async, [&]() -> std::vector<std::string> {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return {};
    const auto read_all = [fd](void* to, std::size_t n) { return recv(fd, to, n, MSG_WAITALL) == static_cast<ssize_t>(n); };
    std::uint32_t size = 0;
    std::string body;
    if (read_all(&size, sizeof size)) body.resize(size);
    if (!read_all(body.data(), body.size())) body.clear();
    std::string_view in = body;
    const auto take = [&in](std::string& text) {
      std::uint32_t n = 0;
      if (in.size() < sizeof n) return false;
      std::memcpy(&n, in.data(), sizeof n);
      in.remove_prefix(sizeof n);
      if (in.size() < n) return false;
      text.assign(in.substr(0, n));
      in.remove_prefix(n);
      return true;
    };
    std::uint32_t count = 0;
    if (in.size() >= sizeof count) std::memcpy(&count, in.data(), sizeof count);
    in.remove_prefix(std::min(in.size(), sizeof count));
    std::vector<std::string> args(std::min<std::size_t>(count, in.size()));
    std::string cwd;
    bool whole = args.size() == count;
    for (auto& a : args) whole = whole && take(a);
    whole = whole && take(cwd) && in.empty();
    if (!whole) args.clear();
    const char ack = 'k';
    (void)send(fd, &ack, 1, MSG_NOSIGNAL);
    close(fd);
    return args;
  });
  auto second = SingleInstance::claim(folder_, {"/usr/bin/selka", "tel:+4930"}, "/",
                                      {.startup_id = "launcher_TIME7", .activation_token = "token-7"},
                                      [](auto, auto, auto, auto) { ADD_FAILURE() << "second listened"; });
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_off());
  const std::vector<std::string> read = old_instance.get();
  ASSERT_EQ(read.size(), 4u) << ::testing::PrintToString(read);
  EXPECT_EQ(read[0], "/usr/bin/selka");
  EXPECT_EQ(read[1], "tel:+4930");
  for (std::size_t i = 2; i < read.size(); ++i) EXPECT_TRUE(read[i].starts_with('\0')) << read[i];
  close(listener);
  close(lock);
}

// A start that waits for the running instance's answer ends its wait when
// it is asked to end: it leaves the instance alone, which may still carry
// the start out. A wait that runs out with no answer is an error.
TEST_F(SingleInstanceTest, TheWaitForTheAnswerEndsWhenTheStartIsAskedToEnd) {
  Received received;
  received.answer = Answer::Later;
  auto first = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
  ASSERT_TRUE(first) << first.error();
  int waited_on = -1;
  auto asked_to_end = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received),
                                            [&](int fd, SingleInstance::Ready ready, std::chrono::milliseconds limit) {
                                              waited_on = fd;
                                              EXPECT_EQ(ready, SingleInstance::Ready::Readable);
                                              EXPECT_GT(limit, std::chrono::seconds(25));
                                              EXPECT_LE(limit, std::chrono::seconds(30));
                                              return false;
                                            });
  ASSERT_TRUE(asked_to_end) << asked_to_end.error();
  EXPECT_TRUE(asked_to_end->handed_off());
  EXPECT_TRUE(asked_to_end->gave_up);
  EXPECT_GE(waited_on, 0);
  // The instance goes on: it takes the start and answers a peer that has gone.
  ASSERT_TRUE(received.wait_for_start());
  {
    std::lock_guard lock(received.m);
    ASSERT_EQ(received.replies.size(), 1u);
    received.replies.front().carried_out();
  }

  auto ran_out = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received),
                                       [](int, SingleInstance::Ready, std::chrono::milliseconds) { return true; });
  ASSERT_FALSE(ran_out);
  EXPECT_EQ(ran_out.error(), "the running instance took the start but did not carry it out within 30 s");
}

// A second start ends (status 0 for the program) only once the running
// instance has carried its request out: one still starting keeps it until
// it can.
TEST_F(SingleInstanceTest, ASecondStartEndsOnlyOnceItsRequestWasCarriedOut) {
  Received received;
  received.answer = Answer::Later;
  auto first = SingleInstance::claim(folder_, {"selka", "--launched-by-autostart"}, "/", {}, recorder(received));
  ASSERT_TRUE(first) << first.error();
  auto second = std::async(std::launch::async, [&] {
    return handed_off(
        SingleInstance::claim(folder_, {"selka"}, "/", {}, [](auto, auto, auto, auto) { ADD_FAILURE() << "second listened"; }));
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

// A running instance that holds the lock and listens but takes no
// connection: stopped, with its queue of connections full.
class StoppedInstance {
 public:
  explicit StoppedInstance(const fs::path& folder) {
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    lock_ = open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(flock(lock_, LOCK_EX), 0);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sun_family = AF_UNIX;
    std::strcpy(addr_.sun_path, (folder / "instance.sock").c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    // Earlier starts, waiting on it, until the queue takes no more.
    while (true) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        close(fd);
        break;
      }
      queued_.push_back(fd);
    }
  }
  ~StoppedInstance() {
    for (int fd : queued_) close(fd);
    close(listener_);
    close(lock_);
  }
  std::size_t queued() const { return queued_.size(); }

 private:
  int lock_ = -1;
  int listener_ = -1;
  sockaddr_un addr_{};
  std::vector<int> queued_;
};

// A start behind a full queue is not stuck in its connect: it tries again
// between pauses, in which it hears that it is to end, and its tries end
// with its one wait of 30 s (the time here is the test's own).
TEST_F(SingleInstanceTest, AStartBehindAFullQueueEndsWhenAskedToOrWhenItsWaitIsOver) {
  StoppedInstance stopped(folder_);
  ASSERT_GE(stopped.queued(), 1u);
  struct Case {
    const char* name;
    int asked_to_end_at_pause;  // 0: never
  };
  for (const Case& c : {Case{"asked to end", 3}, Case{"left alone", 0}}) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point now{};
    int pauses = 0;
    const auto wait = [&](int fd, SingleInstance::Ready, std::chrono::milliseconds limit) {
      EXPECT_EQ(fd, -1) << "waited on a connection the stopped instance never took";
      now += limit;
      return ++pauses != c.asked_to_end_at_pause;
    };
    auto start = std::async(std::launch::async, [&]() -> Result<bool> {
      auto claim = SingleInstance::claim(folder_, {"selka"}, "/", {},
                                         [](auto, auto, auto, auto) { ADD_FAILURE() << "second listened"; }, wait,
                                         [&] { return now; });
      if (!claim) return std::unexpected(claim.error());
      return claim->handed_off() && claim->gave_up;
    });
    ASSERT_EQ(start.wait_for(selka::testing::kPatience), std::future_status::ready) << "the start hangs in its connect";
    auto claim = start.get();
    if (c.asked_to_end_at_pause != 0) {
      ASSERT_TRUE(claim) << claim.error();
      EXPECT_TRUE(*claim) << "not handed off, or not given up";
      EXPECT_EQ(pauses, 3);
    } else {
      ASSERT_FALSE(claim);
      EXPECT_EQ(claim.error(), "the running instance did not take the start within 30 s");
      EXPECT_EQ(now - std::chrono::steady_clock::time_point{}, std::chrono::seconds(30));
    }
  }
}

// The instance drops a request over its limit unread. A start whose
// arguments (and with them its request) are larger is refused before it
// reaches the instance, instead of trying again for good.
TEST_F(SingleInstanceTest, ArgumentsTooLargeToHandOnAreRefusedAtOnce) {
  Received received;
  auto first = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
  ASSERT_TRUE(first) << first.error();
  std::vector<std::string> args{"selka"};
  for (int i = 0; i < 9; ++i) args.push_back("tel:" + std::string(131'001 - 4, '1'));
  int waits = 0;
  auto too_large = std::async(std::launch::async, [&] {
    return handed_off(SingleInstance::claim(folder_, args, "/", {}, recorder(received),
                                            [&](int, SingleInstance::Ready, std::chrono::milliseconds) {
                                              ++waits;
                                              return true;
                                            }));
  });
  ASSERT_EQ(too_large.wait_for(selka::testing::kPatience), std::future_status::ready) << "the start tries again for good";
  auto claim = too_large.get();
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().starts_with("the arguments are too large to hand on to the running instance: ")) << claim.error();
  EXPECT_EQ(waits, 0);
  {
    std::lock_guard lock(received.m);
    EXPECT_TRUE(received.starts.empty());
  }

  // A large request within the limit still arrives whole.
  args.resize(7);
  auto large = SingleInstance::claim(folder_, args, "/", {}, recorder(received));
  ASSERT_TRUE(large) << large.error();
  EXPECT_TRUE(large->handed_off());
  std::lock_guard lock(received.m);
  ASSERT_EQ(received.starts.size(), 1u);
  EXPECT_EQ(received.starts.front().args, args);
}

// A running instance that cannot carry a start out (it is ending) drops the
// reply: the second start does not end as if it had been, but takes the
// instance over once the first has given it up.
TEST_F(SingleInstanceTest, AStartTheInstanceCannotCarryOutTakesItOverOnceItHasEnded) {
  Received received;
  received.answer = Answer::Never;
  auto first = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
  ASSERT_TRUE(first) << first.error();
  Received later;
  auto second = std::async(std::launch::async, [&] {
    return handed_off(SingleInstance::claim(folder_, {"selka", "selka://auth?code=1"}, "/", {}, recorder(later)));
  });
  ASSERT_TRUE(received.wait_for_start());
  first->primary->release();
  auto taken = second.get();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_FALSE(*taken);
}

TEST_F(SingleInstanceTest, TheFolderIsPrivateAndTheClaimEndsWithRelease) {
  Received received;
  auto first = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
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
  auto next = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->handed_off());
}

TEST_F(SingleInstanceTest, AnOpenFolderIsMadePrivateAndAForeignOneRefused) {
  ASSERT_TRUE(fs::create_directory(folder_));
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  Received received;
  auto first = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
  ASSERT_TRUE(first) << first.error();
  struct stat st{};
  ASSERT_EQ(lstat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  first->primary->release();

  // A symbolic link in the folder's place is not followed.
  fs::remove_all(folder_);
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", folder_);
  auto linked = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), folder_.string() + " is not a folder");

  if (getuid() == 0) {
    // Root can make a folder that belongs to someone else.
    fs::remove(folder_);
    fs::create_directory(folder_);
    ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
    auto foreign = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), folder_.string() + " belongs to another user");
  }
}

TEST_F(SingleInstanceTest, AStaleSocketFromAnEndedInstanceDoesNotBlockTheNextStart) {
  Received received;
  {
    auto first = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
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
  auto next = SingleInstance::claim(folder_, {"selka"}, "/", {}, recorder(received));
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
