// selka-harness [ARGS...]: runs the program on the headless shell with ARGS
// as its command line (after the program path) and the process environment
// as its environment, and drives it with JSON lines on standard input. See
// docs/harness.md.
#include <iostream>
#include <thread>

#include "environment/offline_check.hpp"
#include "simulators.hpp"
#include "app/run.hpp"
#include "call_ops.hpp"
#include "headset_ops.hpp"
#include "json/record.hpp"
#include "backends/headless/headless.hpp"
#include "notification_ops.hpp"
#include "personal_data_ops.hpp"
#include "search_ops.hpp"
#include "session.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  selka::backends::headless::HeadlessBackend backend(selka::backends::headless::Options{.virtual_clock = true});
  selka::harness::Session session(backend);
  // Every system facility is a simulator the session plays. The call
  // provider is used once the executable counts as installed (the
  // `executable` op); headsets are the scripted fake of the headset_*
  // operations.
  selka::harness::compose_simulated_facilities();
  selka::harness::install_bundle_test();
  // The offline check runs inside the start-up hook, so that its outcome
  // (main on the offline page, or not) is in place before the first line.
  auto offline = selka::environment::offline_check_options();
  offline.run_inline = true;
  selka::environment::set_offline_check_options(std::move(offline));
  // The program owns the main thread; the session plays the user and the
  // system from its own.
  std::thread driver([&] { session.run(std::cin, std::cout); });
  int status = selka::app::run_on(backend, std::move(args));
  backend.close();
  driver.join();
  return status;
}
