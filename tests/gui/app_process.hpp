// The test application (selka_gui_app) as the GUI tests run it: one process
// driven over its control channel, and the loopback pages it loads, whose
// reports come back to the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"
#include "loopback_server.hpp"

namespace selka::gui_test {

// One run of the test application with `args`; killed when still running
// at the end. The exit signals (SIGTERM, SIGINT, SIGHUP) reach it with their
// default action whatever the test runner left them at, except those in
// `ignored`, which it starts with ignored, as nohup starts a program. Its
// standard error goes to `error_file` when one is named, else to the test's.
class AppProcess {
 public:
  explicit AppProcess(std::vector<std::string> args, std::vector<int> ignored = {}, std::string error_file = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Waits for the next start-up's {"ready":true}.
  bool wait_ready();
  // Sends one control operation and returns its answer line.
  Json control(const Json& op);
  // Sends one control operation without waiting for its answer: one that
  // ends the program may end it before the answer is written.
  bool post(const Json& op);
  // The first line not taken yet that matches, waiting for it.
  std::optional<Json> take(const std::function<bool(const Json&)>& match);
  // The process has not ended yet.
  bool running();
  // Waits for the process to end; its status (128 + the signal when killed),
  // or nothing when it did not end in time.
  std::optional<int> wait_exit();

  pid_t pid() const { return pid_; }
  // Where window main is now.
  std::string url();
  // A screenshot of the whole screen in the test results.
  bool screenshot(const std::string& name);

 private:
  // Takes the process's status when it has ended.
  bool reap(int flags);

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  Reports lines_;
  std::optional<int> exit_status_;
};

// The test application's data folder, under the private XDG_DATA_HOME.
std::filesystem::path data_folder();
// main's stored geometry there, and what it holds as JSON (none when it is
// missing or not JSON).
std::filesystem::path stored_geometry_file();
std::optional<Json> stored_geometry();
// Writes a file whole, making its folder first.
void write_text(const std::filesystem::path& file, const std::string& text);

// A server whose pages post their reports to /report, which go to
// `reports`; every other address is answered with `page_at(address)`.
LoopbackServer::Handler reporting_to(Reports& reports, std::function<std::string(const std::string&)> page_at);

// A page for such a server: `script` runs with report(obj), which posts obj,
// and main's page reports {kind: "loaded"} once its script has run (the
// popups, whose user agents differ, load the same address).
std::string reporting_page(const std::string& script);

}  // namespace selka::gui_test
