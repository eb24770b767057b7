// The executable: the GTK shell when it was built, else the headless shell,
// which prints what the application does.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "backends/headless/headless.hpp"
#include "platform/facilities.hpp"
#include "util/atomic_file.hpp"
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
  // Before the system facilities join the session bus, the single-instance
  // hand-off and the display.
  if (auto text = info_flag_text(args)) {
    std::fputs(text->c_str(), stdout);
    std::exit(0);
  }
  // The process ends inside: the record stays in force to the last.
  platform::FacilitiesScope facilities(platform::real_facilities());
#ifdef SELKA_HAVE_GTK
  backends::gtk::GtkBackend backend;
#else
  backends::headless::HeadlessBackend backend(backends::headless::Options{.verbose = true});
#endif
  std::exit(run_on(backend, std::move(args)));
}

int main(int, char**) { run(); }

}  // namespace selka::app

int main(int argc, char** argv) { return selka::app::main(argc, argv); }
