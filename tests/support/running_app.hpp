// The whole program (run_on) on the headless shell, on a thread of its own
// that becomes the shell's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/record.hpp"
#include "backends/headless/headless.hpp"

namespace selka::testing {

class RunningApp {
 public:
  explicit RunningApp(std::vector<std::string> args = {"selka"}, backends::headless::Options options = {});
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  ~RunningApp() { (void)exit(); }

  // Whether the start-up hook has run.
  bool ready() const { return ready_; }
  // Ends the application through its exit request (if it still runs);
  // run_on's status.
  int exit();
  // Waits for the loop to end on its own (an exit or restart request).
  int wait_finished();

  shell::ShellHandle handle() const { return backend.handle(); }

  // A call from a page of the main URL in "main", answered.
  backends::headless::CallOutcome call(std::string command, std::string args_json = "{}");
  backends::headless::CallOutcome call_bytes(std::string command, std::vector<std::uint8_t> bytes);
  // The same call from a page of the main URL in another window.
  backends::headless::CallOutcome call_from(std::string window, std::string command, std::string args_json = "{}");

  // Where window "main" is now.
  std::string main_url();
  // The logged requests of one kind since the last take of the log.
  std::vector<json::Value> take_ops(std::string_view op);

  backends::headless::HeadlessBackend backend;

 private:
  backends::headless::CallOutcome send(backends::headless::CallRequest r);

  std::thread thread_;
  int status_ = -1;
  bool ready_ = false;
};

// The log's requests as short texts ("show main", "set_activation_policy
// accessory", "event * tray-set-menu \"visible\""), without what the offline
// check may add on its own thread at any time.
std::vector<std::string> requests(const std::vector<json::Value>& log);

}  // namespace selka::testing
