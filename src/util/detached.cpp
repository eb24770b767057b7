#include "util/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;

namespace selka::util {

namespace {

// The child's report to the parent: which errno ended the start. Only
// async-signal-safe calls happen between fork and exec.
void report(int fd, int err) {
  while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
}

void close_from(int lowest) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), UINT_MAX, 0u) == 0) return;
  // Kernels before close_range: every possible descriptor, one by one.
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = lowest; fd < (max > 0 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_program(const char* path, char* const* argv, int report_fd) {
  // Standard streams on the null device, whatever they were here.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) {
    report(report_fd, errno);
    ::_exit(127);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd && ::dup2(null, fd) < 0) {
      report(report_fd, errno);
      ::_exit(127);
    }
  }
  // The report pipe moves to 3 (closed by the exec) and every descriptor
  // above it goes, the agent bridge's listening socket included.
  if (report_fd != 3) {
    if (::dup3(report_fd, 3, O_CLOEXEC) < 0) {
      report(report_fd, errno);
      ::_exit(127);
    }
    report_fd = 3;
  }
  close_from(4);
  if (::setsid() < 0) {
    report(report_fd, errno);
    ::_exit(127);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  report(report_fd, errno);
  ::_exit(127);
}

}  // namespace

std::error_code spawn_detached(const std::string& path, const std::vector<std::string>& argv) {
  if (path.empty() || path[0] != '/' || argv.empty()) return {ENOENT, std::system_category()};
  // Everything the children need is prepared before the fork.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) return {errno, std::system_category()};
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    const int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {err, std::system_category()};
  }
  if (intermediate == 0) {
    ::close(pipe_fds[0]);
    // _Fork: no fork handlers run in a child of a multithreaded process.
    const pid_t program = ::_Fork();
    if (program < 0) {
      report(pipe_fds[1], errno);
      ::_exit(127);
    }
    if (program == 0) run_program(path.c_str(), args.data(), pipe_fds[1]);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file: the exec closed the last writer. Otherwise an errno.
  int err = 0;
  ssize_t got;
  do {
    got = ::read(pipe_fds[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (got == static_cast<ssize_t>(sizeof err) && err != 0) return {err, std::system_category()};
  return {};
}

}  // namespace selka::util
