// Child processes: an argument vector, never a shell, and no inherited
// descriptors beyond standard input, output and error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace selka::util {

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
};

// Starts argv[0] (searched in PATH only when it has no '/') with argv. With
// wait, returns the child's exit status; without, returns nullopt at once and
// the child is reaped in the background. A program that cannot start gives
// the OS error of the failed start (ENOENT for a missing program).
std::expected<std::optional<ExitStatus>, std::error_code> spawn_process(
    const std::vector<std::string>& argv, bool wait);

// What a program run by run_collecting_output left behind.
struct Collected {
  ExitStatus status;
  // Its standard output and error as it wrote them, interleaved, up to
  // kMaxCollectedOutput bytes; the rest was read and dropped.
  std::string output;
};
inline constexpr std::size_t kMaxCollectedOutput = 64 * 1024;

// Starts argv[0] like spawn_process and waits for it to end, with its
// standard input empty (the null device) and its standard output and error
// on a pipe of their own: never this process's streams, whose reader (the
// harness, a terminal, a parent waiting for answers) must not see the
// program's lines, and from which the program must not take input. Returns
// once the program has ended, even if a process it started still holds the
// pipe.
std::expected<Collected, std::error_code> run_collecting_output(const std::vector<std::string>& argv);

}  // namespace selka::util
