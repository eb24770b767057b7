// Real system services private to one test: a PulseAudio server, a D-Bus
// daemon, processes started detached from the test. Each is stopped by its
// process id; where one cannot run, skip_reason() says why.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patience.hpp"
#include "temp_home.hpp"

namespace selka::testing {

// The reason a test that needs `program` (an absolute path) skips, or
// nothing when it is there.
std::optional<std::string> missing_program(const std::string& program);

// Whether the tests run on CI (the environment variable CI is set and not
// empty), where scripts/install-deps.sh has installed every service a test
// may need: a test that would skip for want of one fails there instead.
bool in_ci();

// Whether a connection to the Unix socket goes through. A server's socket
// file appears when it binds it, a moment before it listens: only a
// connection that goes through says the server is ready.
bool accepts_connections(const std::filesystem::path& socket_file);

// Starts argv with standard output and error on /dev/null. A child of the
// test process.
pid_t spawn_child(const std::vector<std::string>& argv);
// Starts argv so that it is nobody's descendant in the test (its parent
// exits at once), with standard output and error on /dev/null.
pid_t spawn_detached(const std::vector<std::string>& argv);
// This process's environment with `overrides` ("NAME=value") in place of
// the variables they name.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);
// Starts argv (looked up on PATH) with `env` and the given descriptors as
// its standard input, output and error (-1: this process's own). A child of
// the test process; its process id, or -1.
pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
                 int err);
// Ends a process started by one of the two and waits until it is gone.
void stop_process(pid_t pid);
// Runs argv to its end; its exit code (-1 when it could not run).
int run_program(const std::vector<std::string>& argv);

// Runs argv to its end with standard output and error into one text; the
// exit code is -1 when it could not run or did not exit.
struct ProgramOutput {
  int status = -1;
  std::string text;
};
ProgramOutput program_output(const std::vector<std::string>& argv);

// A PulseAudio server of its own, reached at address().
class PrivatePulse {
 public:
  // `script` holds the server's start-up commands after its native socket
  // (load-module lines). Check skip_reason() after construction.
  explicit PrivatePulse(const std::vector<std::string>& script);
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  const std::optional<std::string>& skip_reason() const { return skip_; }
  std::string address() const { return "unix:" + (dir_.path() / "native").string(); }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_{"pulse"};
  pid_t pid_ = -1;
  std::optional<std::string> skip_;
};

// A dbus-daemon of its own (a message bus that lets everyone do everything).
// With `service_dir` it is a session bus that starts the services its
// files name there, as a desktop's session bus does.
class PrivateBus {
 public:
  explicit PrivateBus(std::optional<std::filesystem::path> service_dir = std::nullopt);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::optional<std::string>& skip_reason() const { return skip_; }
  std::string address() const { return "unix:path=" + (dir_.path() / "bus").string(); }

 private:
  TempDir dir_{"bus"};
  pid_t pid_ = -1;
  std::optional<std::string> skip_;
};

}  // namespace selka::testing
