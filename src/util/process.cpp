#include "util/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<std::optional<ExitStatus>, std::error_code> spawn_process(const std::vector<std::string>& argv,
                                                                        bool wait) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(os_code(ENOENT));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  // Only standard input, output and error cross into the child, whatever
  // the rest of the program opened without O_CLOEXEC.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return std::unexpected(os_code(err));
  // The child starts with default signal handling and nothing blocked, not
  // with whatever this process set up for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  if (int err = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ))
    return std::unexpected(os_code(err));

  if (!wait) {
    // Reaped in the background so that no zombie stays behind.
    std::thread([pid] { (void)wait_child(pid); }).detach();
    return std::optional<ExitStatus>{};
  }
  auto status = wait_child(pid);
  if (!status) return std::unexpected(status.error());
  return std::optional<ExitStatus>(decode(*status));
}

}  // namespace selka::util
