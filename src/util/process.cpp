#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

extern char** environ;

namespace selka::util {
namespace {

std::error_code os_code(int err) { return {err, std::system_category()}; }

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

std::expected<int, std::error_code> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_code(errno));
  }
  return status;
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The spawn attribute objects, set up as every child here starts: only the
// descriptors the file actions name cross into it, whatever the rest of the
// program opened, and it begins with default signal handling and nothing
// blocked, not with whatever this process set up for itself.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Called after the actions for 0-2.
  std::error_code close_the_rest() { return os_code(posix_spawn_file_actions_addclosefrom_np(&actions, 3)); }
};

std::expected<pid_t, std::error_code> start(const std::vector<std::string>& argv, SpawnSetup& setup) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(os_code(ENOENT));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (auto err = setup.close_the_rest()) return std::unexpected(err);
  pid_t pid = -1;
  if (int err = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ))
    return std::unexpected(os_code(err));
  return pid;
}

// A descriptor of ours moved above 2 where it landed on a standard stream
// (this process's own were closed), so that the child's dup2 onto 1 and 2
// cannot meet itself.
std::error_code above_standard_streams(OwnedFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return os_code(errno);
  fd.reset(moved);
  return {};
}

// Reads the child's output until the child has ended: a pidfd tells when,
// so that a process it left behind holding the pipe does not keep us here.
// Where the kernel has no pidfd, the end of the pipe stands for the end of
// the child.
void collect(int out, pid_t pid, std::string& collected) {
  OwnedFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  char buf[4096];
  auto keep = [&](ssize_t n) {
    const std::size_t room = kMaxCollectedOutput - collected.size();
    collected.append(buf, std::min(room, static_cast<std::size_t>(n)));
  };
  bool child_ended = false;
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {exited.get(), POLLIN, 0}};
    if (::poll(fds, exited.get() >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) {
      child_ended = true;
      break;
    }
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keep(n);
  }
  // What the child wrote before it ended is in the pipe already.
  if (child_ended && ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK) == 0) {
    for (;;) {
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      keep(n);
    }
  }
}

}  // namespace

std::expected<std::optional<ExitStatus>, std::error_code> spawn_process(const std::vector<std::string>& argv,
                                                                        bool wait) {
  SpawnSetup setup;
  auto started = start(argv, setup);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;

  if (!wait) {
    // Reaped in the background so that no zombie stays behind.
    std::thread([pid] { (void)wait_child(pid); }).detach();
    return std::optional<ExitStatus>{};
  }
  auto status = wait_child(pid);
  if (!status) return std::unexpected(status.error());
  return std::optional<ExitStatus>(decode(*status));
}

std::expected<Collected, std::error_code> run_collecting_output(const std::vector<std::string>& argv) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return std::unexpected(os_code(errno));
  OwnedFd read_end(ends[0]), write_end(ends[1]);
  if (auto err = above_standard_streams(read_end)) return std::unexpected(err);
  if (auto err = above_standard_streams(write_end)) return std::unexpected(err);

  SpawnSetup setup;
  for (int err : {posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0),
                  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1),
                  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2)}) {
    if (err) return std::unexpected(os_code(err));
  }
  auto started = start(argv, setup);
  if (!started) return std::unexpected(started.error());
  // The child's copies are the only writers left: the pipe ends with them.
  write_end.reset();
  Collected result;
  collect(read_end.get(), *started, result.output);
  read_end.reset();
  auto status = wait_child(*started);
  if (!status) return std::unexpected(status.error());
  result.status = decode(*status);
  return result;
}

}  // namespace selka::util
