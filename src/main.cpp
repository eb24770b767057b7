// The executable: the GTK shell when it was built, else the headless shell,
// which prints what the application does.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"
#include "app/run.hpp"
#include "backends/headless/headless.hpp"
#include "platform/facilities.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"
#ifdef SELKA_HAVE_GTK
#include "backends/gtk/gtk_backend.hpp"
#endif

namespace selka::app {

namespace {

// The process's own command line, program path first.
std::vector<std::string> process_args() {
  const std::string raw = util::read_file("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace

void run() {
  std::vector<std::string> args = process_args();
  if (auto answer = answer_before_start(args)) {
    if (answer->status == 0) {
      std::fputs(answer->text.c_str(), stdout);
    } else {
      // A refusal quotes the argument it refused, as it was given.
      std::string_view line = answer->text;
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::fputs((util::escape_control_characters(line) + "\n").c_str(), stderr);
    }
    std::exit(answer->status);
  }
#ifdef SELKA_HAVE_GTK
  backends::gtk::GtkBackend backend;
#else
  backends::headless::HeadlessBackend backend(backends::headless::Options{.verbose = true});
#endif
  // The process ends inside, without unwinding: once put in force, the
  // record stays so to the last.
  std::optional<platform::FacilitiesScope> facilities;
  std::exit(run_on(backend, std::move(args), [&facilities] { facilities.emplace(platform::real_facilities()); }));
}

int main(int, char**) { run(); }

}  // namespace selka::app

int main(int argc, char** argv) {
#ifdef SELKA_HAVE_GTK
  // Before anything else: a signal from here on ends the program through
  // its exit (or before there is anything to keep, with status 0).
  selka::backends::gtk::take_exit_signals_early();
#endif
  return selka::app::main(argc, argv);
}
