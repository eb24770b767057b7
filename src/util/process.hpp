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

}  // namespace selka::util
