// A running application on the headless shell, and a private HOME for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/run.hpp"
#include "json/record.hpp"
#include "shell/headless/headless.hpp"

namespace selka::test {

// Every test of the executable runs with HOME and XDG_DATA_HOME in a fresh
// folder, so nothing touches the developer's files.
class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "selka-app-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
};

// run_on on its own thread, which becomes the shell's main thread.
class RunningApp {
 public:
  explicit RunningApp(std::vector<std::string> args = {"selka"}) {
    thread_ = std::thread([this, args = std::move(args)]() mutable { status_ = run_on(backend, std::move(args)); });
    ready_ = backend.wait_ready();
  }
  ~RunningApp() {
    if (thread_.joinable()) {
      (void)backend.request_exit(0);
      thread_.join();
    }
  }
  bool ready() const { return ready_; }
  // Ends the application through its exit request; returns run_on's status.
  int exit() {
    (void)backend.request_exit(0);
    thread_.join();
    return status_;
  }

  // A call from a page of the main URL in "main", answered.
  shell::headless::CallOutcome call(std::string command, std::string args_json = "{}") {
    auto r = request(std::move(command));
    r.args_json = std::move(args_json);
    return send(std::move(r));
  }
  shell::headless::CallOutcome call_bytes(std::string command, std::vector<std::uint8_t> bytes) {
    auto r = request(std::move(command));
    r.bytes = std::move(bytes);
    return send(std::move(r));
  }

  shell::headless::HeadlessBackend backend;

 private:
  static shell::headless::CallRequest request(std::string command) {
    shell::headless::CallRequest r;
    r.window = "main";
    r.origin = "https://selka.example";
    r.command = std::move(command);
    return r;
  }
  shell::headless::CallOutcome send(shell::headless::CallRequest r) {
    auto out = backend.call(std::move(r));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? *out : shell::headless::CallOutcome{};
  }

  std::thread thread_;
  int status_ = -1;
  bool ready_ = false;
};

// The log's requests as short texts ("show main", "set_activation_policy
// accessory", "event * tray-set-menu \"visible\""), without what the offline
// check may add on its own thread at any time.
inline std::vector<std::string> requests(const std::vector<json::Value>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    std::string op = e.value("op", "");
    if (op == "navigate") continue;
    std::string line = op;
    if (e.contains("window")) line += " " + e["window"].get<std::string>();
    if (e.contains("policy")) line += " " + e["policy"].get<std::string>();
    if (op == "event") {
      line += " " + e["target"].get<std::string>() + " " + e["name"].get<std::string>();
      if (!e["payload"].is_null()) line += " " + json::write_compact(e["payload"]);
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace selka::test
