/*
 * Starts real servers and other programs as children of the test, and stops them. The spawn
 * functions build their argument and environment arrays before fork or posix_spawn and hand back a
 * process id, which stop_process later ends and reaps. run_program and program_output wait for
 * their child themselves. PrivatePulse and PrivateBus each write a configuration into their own
 * TempDir, start the server on it and poll accepts_connections on its socket there. When the
 * socket never answers, they set skip_ and drop the process, and their destructors then find -1
 * and do nothing.
 */
#include "private_services.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace selka::testing {

namespace {

// The pointers point into argv's strings, so the result is usable only while argv lives unchanged.
// The trailing null is the terminator exec expects, and the const_cast only fits exec's signature.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Only async-signal-safe calls after fork: the vectors are made before it.
[[noreturn]] void exec_quietly(char* const* args, char* const* envp = nullptr) {
  // All three standard streams go to /dev/null: the dup2 copies lose O_CLOEXEC and survive exec,
  // while the original closes. If /dev/null cannot open, the child keeps the parent's streams.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  // Without envp the child inherits this process's environment; 127 is the exit code when exec
  // fails.
  if (envp) ::execve(args[0], args, envp);
  else ::execv(args[0], args);
  ::_exit(127);
}

bool alive(pid_t pid) {
  // A zombie still answers kill(); its state letter tells.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold ')', so the last one is taken: in "42 (a) b) Z
  // 1" the letter two places after it is 'Z'. An unreadable file, as for a process already reaped,
  // gives empty text and counts as gone.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

bool accepts_connections(const std::filesystem::path& socket_file) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_file.string();
  // The path must fit with its terminating NUL: one as long as sun_path is refused rather than cut
  // short.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::optional<std::string> missing_program(const std::string& program) {
  if (::access(program.c_str(), X_OK) == 0) return std::nullopt;
  return program + " is not installed (scripts/install-deps.sh installs it)";
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

pid_t spawn_child(const std::vector<std::string>& argv) {
  // The child's arguments are made before fork: after it only exec runs.
  auto args = c_argv(argv);
  // -1 when fork fails; otherwise the caller must reap the child.
  pid_t pid = ::fork();
  if (pid == 0) exec_quietly(args.data());
  return pid;
}

pid_t spawn_detached(const std::vector<std::string>& argv) {
  auto args = c_argv(argv);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Double fork: the middle process starts the real one, sends its id through the pipe and exits.
  // The program is thus orphaned at once, and setsid gives it a session of its own.
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t inner = ::fork();
    if (inner == 0) {
      ::setsid();
      exec_quietly(args.data());
    }
    (void)::write(fds[1], &inner, sizeof inner);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The write end is closed first, so read returns with nothing when the middle process dies
  // without writing, and inner stays -1, as after a failed first fork. A failed inner fork sends
  // -1 itself.
  pid_t inner = -1;
  if (middle > 0) {
    (void)::read(fds[0], &inner, sizeof inner);
    ::waitpid(middle, nullptr, 0);
  }
  ::close(fds[0]);
  return inner;
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  // The name keeps its '=', so an override "HOME=/t" replaces "HOME=/u" but not "HOMEDIR=/x".
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    if (std::ranges::none_of(overrides, [&](const std::string& o) { return name_of(o) == name_of(entry); }))
      env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
                 int err) {
  auto args = c_argv(argv);
  auto envp = c_argv(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (auto [from, to] : {std::pair{in, 0}, std::pair{out, 1}, std::pair{err, 2}})
    if (from >= 0) posix_spawn_file_actions_adddup2(&actions, from, to);
  pid_t pid = -1;
  // posix_spawnp reports failure through its return value, not errno; any failure gives -1.
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);  // a stopped process must be able to end
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, WNOHANG);
  // waitpid reaps only this process's own children, which otherwise linger as zombies. For a
  // detached process alive() reading /proc decides, and a zombie counts as gone either way. Five
  // seconds without that end bring SIGKILL and a blocking wait.
  if (!eventually([&] {
        ::waitpid(pid, nullptr, WNOHANG);
        return !alive(pid);
      }, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

int run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn_child(argv);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramOutput program_output(const std::vector<std::string>& argv) {
  ProgramOutput out;
  auto args = c_argv(argv);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  // End of file comes only once every holder of the write end has closed it, which is why the
  // parent's copy is closed above. EINTR retries; other errors stop with the text read so far.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // status stays -1 after a failed fork, a death by signal or a failed wait.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

PrivatePulse::PrivatePulse(const std::vector<std::string>& script) {
  const std::string program = "/usr/bin/pulseaudio";
  if ((skip_ = missing_program(program))) return;
  const auto dir = dir_.path();
  {
    // The block closes and flushes the file before the server reads it.
    std::ofstream pa(dir / "server.pa");
    // The socket line comes first, anonymous so clients need no cookie; the script's lines follow
    // it.
    pa << "load-module module-native-protocol-unix socket=" << (dir / "native").string() << " auth-anonymous=1\n";
    for (const auto& line : script) pa << line << "\n";
  }
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::create_directories(dir / "state");
  // The server reads its folders from the environment of its start.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"PULSE_RUNTIME_PATH", (dir / "runtime").string()},
      {"PULSE_STATE_PATH", (dir / "state").string()},
      {"HOME", dir.string()},
      {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
  };
  // --daemonize=no keeps the server in this child, so pid_ is the server's own id.
  std::vector<std::string> argv = {program,          "-n",          "--daemonize=no", "--use-pid-file=no",
                                   "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                                   "--disable-shm=yes",   "--system=no",   "--log-target=stderr",
                                   "-F",                  (dir / "server.pa").string()};
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || entry.starts_with(k + "=");
    if (!replaced) env_texts.emplace_back(entry);
  }
  auto args = c_argv(argv);
  auto envp = c_argv(env_texts);
  pid_ = ::fork();
  if (pid_ == 0) exec_quietly(args.data(), envp.data());
  if (pid_ < 0) {
    skip_ = "cannot start pulseaudio";
    return;
  }
  // pid_ goes back to -1 so that the destructor does not stop the process again.
  if (!eventually([&] { return accepts_connections(dir / "native"); })) {
    skip_ = "the private pulseaudio did not open its socket";
    stop_process(pid_);
    pid_ = -1;
  }
}

PrivatePulse::~PrivatePulse() { stop_process(pid_); }

PrivateBus::PrivateBus(std::optional<std::filesystem::path> service_dir) {
  const std::string program = "/usr/bin/dbus-daemon";
  if ((skip_ = missing_program(program))) return;
  // The configuration lies beside the bus socket; only a session bus gets the service folder.
  const auto conf = dir_.path() / "bus.conf";
  {
    std::ofstream out(conf);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>"
        << (service_dir ? "session" : "system") << "</type><listen>" << address() << "</listen>";
    // A started service has long enough to claim its name on a loaded machine.
    if (service_dir)
      out << "<servicedir>" << service_dir->string() << "</servicedir>"
          << "<limit name=\"service_start_timeout\">" << kPatienceMs << "</limit>";
    out << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
  }
  // --nofork keeps the daemon in this child, so pid_ is its id.
  pid_ = spawn_child({program, "--nofork", "--nopidfile", "--config-file=" + conf.string()});
  if (pid_ < 0 || !eventually([&] { return accepts_connections(dir_.path() / "bus"); })) {
    skip_ = "the private dbus-daemon did not start";
    stop_process(pid_);
    pid_ = -1;
  }
}

PrivateBus::~PrivateBus() { stop_process(pid_); }

}  // namespace selka::testing
