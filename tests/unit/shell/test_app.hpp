// Runs a hand-made application on the headless shell: the loop on a thread
// of its own (the main thread), the test as the system side.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "json/record.hpp"
#include "backends/headless/headless.hpp"
#include "support/temp_home.hpp"

namespace selka::backends::headless::testing {

inline shell::AppDefinition minimal_definition(std::vector<std::string> args = {"/usr/bin/selka"}) {
  auto config = std::make_shared<shell::ConfigView>();
  config->product_name = "Selka";
  config->main_url = "https://selka.example/";
  config->deep_link_schemes = {"selka", "selka2", "tel"};
  config->main_window.label = "main";
  config->main_window.url = "https://selka.example/index.html";
  config->main_window.visible = false;
  shell::AppDefinition def;
  def.config = config;
  def.args = std::move(args);
  return def;
}

class TestApp {
 public:
  explicit TestApp(Options options = {}) : backend(std::move(options)) {}
  ~TestApp() { stop(); }

  void start(shell::AppDefinition def) {
    std::promise<Result<int>> done;
    result_ = done.get_future();
    main_ = std::thread([this, def = std::move(def), done = std::move(done)]() mutable {
      main_id = std::this_thread::get_id();
      done.set_value(backend.run(std::move(def)));
    });
    ASSERT_TRUE(backend.wait_ready());
  }

  // Ends the application (if it still runs) and hands back run()'s result.
  Result<int> stop() {
    if (!main_.joinable()) return last_;
    (void)backend.request_exit(0);
    main_.join();
    last_ = result_.get();
    return last_;
  }

  // Waits for the loop to end on its own.
  Result<int> join() {
    if (main_.joinable()) {
      main_.join();
      last_ = result_.get();
    }
    return last_;
  }

  shell::ShellHandle handle() const { return backend.handle(); }

  HeadlessBackend backend;
  std::thread::id main_id;

 private:
  std::thread main_;
  std::future<Result<int>> result_;
  Result<int> last_ = fail("not started");
};

// Every test gets its own HOME and XDG_DATA_HOME.
using ShellTest = util::testing::TempHome;

inline std::vector<std::string> ops_of(const std::vector<json::Value>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) out.push_back(e.at("op").get<std::string>());
  return out;
}

}  // namespace selka::backends::headless::testing
