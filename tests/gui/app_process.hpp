// The test application (selka_gui_app) as the GUI tests run it: one process
// driven over its control channel, and the loopback pages it loads, whose
// reports come back to the test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"
#include "loopback_server.hpp"

namespace selka::gui_test {

// One run of the test application with `args`; killed when still running
// at the end.
class AppProcess {
 public:
  explicit AppProcess(std::vector<std::string> args);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Waits for the next start-up's {"ready":true}.
  bool wait_ready();
  // Sends one control operation and returns its answer line.
  Json control(const Json& op);
  // Waits for the process to end; its status (128 + the signal when killed),
  // or nothing when it did not end in time.
  std::optional<int> wait_exit();

  pid_t pid() const { return pid_; }
  // Where window main is now.
  std::string url();
  // A screenshot of the whole screen in the test results.
  bool screenshot(const std::string& name);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  Reports lines_;
  std::optional<int> exit_status_;
};

// A server whose pages post their reports to /report, which go to
// `reports`; every other address is answered with `page_at(address)`.
LoopbackServer::Handler reporting_to(Reports& reports, std::function<std::string(const std::string&)> page_at);

}  // namespace selka::gui_test
