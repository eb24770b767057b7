// Process start: the shell is assembled from the program's entry points and
// the compiled-in configuration, then runs until the application exits.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace selka::shell {
class Backend;
}
namespace selka::config {
struct BuildInputs;
}

namespace selka::app {

// Exit status for every start-up failure.
inline constexpr int kStartupFailureStatus = 101;

// Assembles the application on the given backend and runs it. args is the
// command line, program path first. Returns the exit status: the event
// loop's, or 101 after a start-up failure (reported on standard error).
int run_on(shell::Backend& backend, std::vector<std::string> args);
// The same with other compiled-in texts (a defective build shown in tests).
int run_on(shell::Backend& backend, std::vector<std::string> args, const config::BuildInputs& inputs);
// The same, with `once_displayed` run first thing in the start-up hook: once
// the backend has its display and this start is the running instance.
// There the program puts the system facilities in force, which join the
// session and system buses: a start that ends at once (no display, a second
// start) has no business with them, and on a system without XDG_RUNTIME_DIR
// merely looking for the session bus makes ~/.cache.
int run_on(shell::Backend& backend, std::vector<std::string> args, std::function<void()> once_displayed);

// Runs the application with the process's own command line on the GTK shell
// when it was built, else on the headless shell; ends the process.
[[noreturn]] void run();

// The executable's entry point.
int main(int argc, char** argv);

}  // namespace selka::app
