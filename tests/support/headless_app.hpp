// An application on the headless shell with the test as the system side: the
// loop runs on a thread of its own (the shell's main thread).
#pragma once

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/record.hpp"
#include "backends/headless/headless.hpp"

namespace selka::testing {

// The configuration most suites start from: an application called Selka whose
// hidden window "main" shows https://selka.example/.
std::shared_ptr<shell::ConfigView> selka_config();

// A definition with that configuration (or the one given) and the arguments.
shell::AppDefinition definition(std::shared_ptr<const shell::ConfigView> config = selka_config(),
                                std::vector<std::string> args = {"/usr/bin/selka"});

// The definition the shell's own tests start from: that configuration with
// "main" at https://selka.example/index.html and the link schemes selka,
// selka2 and tel.
shell::AppDefinition minimal_definition(std::vector<std::string> args = {"/usr/bin/selka"});

class HeadlessApp {
 public:
  explicit HeadlessApp(backends::headless::Options options = {}) : backend(std::move(options)) {}
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;
  ~HeadlessApp() { (void)stop(); }

  // Runs the definition; true once the start-up hook has run.
  bool start(shell::AppDefinition def);
  bool ready() const { return ready_; }

  // Ends the application (if it still runs) and hands back run()'s result.
  Result<int> stop();
  // Waits for the loop to end on its own (an exit or restart request).
  Result<int> join();

  shell::ShellHandle handle() const { return backend.handle(); }

  // A call from a page of the main URL in the window, answered; a failure of
  // the call itself fails the test.
  backends::headless::CallOutcome call(std::string command, std::string args_json = "{}", std::string window = "main");
  // The logged requests of one kind since the last take of the log.
  std::vector<json::Value> take_ops(std::string_view op);

  backends::headless::HeadlessBackend backend;
  std::thread::id main_id;

 private:
  std::thread main_;
  std::future<Result<int>> result_;
  Result<int> last_ = fail("not started");
  bool ready_ = false;
};

}  // namespace selka::testing
