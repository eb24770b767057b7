/*
 * Runs the whole program on a thread of its own against a headless backend and drives it from the
 * test's thread. Construction waits on wait_ready. Calls go through send, which turns a failed
 * call into a test failure. exit, also called by the destructor, asks the program to end and joins
 * the thread.
 */
#include "running_app.hpp"

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "json/record.hpp"

namespace selka::testing {

RunningApp::RunningApp(std::vector<std::string> args, backends::headless::Options options)
    : backend(std::move(options)) {
  // status_ is written only on that thread and read only after join, which orders the write before
  // the read.
  thread_ = std::thread([this, args = std::move(args)]() mutable { status_ = app::run_on(backend, std::move(args)); });
  ready_ = backend.wait_ready();
}

int RunningApp::exit() {
  if (thread_.joinable()) {
    (void)backend.request_exit(0);
    thread_.join();
  }
  return status_;
}

int RunningApp::wait_finished() {
  if (thread_.joinable()) {
    backend.wait_finished();
    thread_.join();
  }
  return status_;
}

namespace {

// A call from a page of the main URL in "main".
backends::headless::CallRequest from_main(std::string command) {
  backends::headless::CallRequest r;
  r.window = "main";
  r.origin = "https://selka.example";
  r.command = std::move(command);
  return r;
}

}  // namespace

backends::headless::CallOutcome RunningApp::call(std::string command, std::string args_json) {
  auto r = from_main(std::move(command));
  r.args_json = std::move(args_json);
  return send(std::move(r));
}

backends::headless::CallOutcome RunningApp::call_from(std::string window, std::string command, std::string args_json) {
  auto r = from_main(std::move(command));
  r.window = std::move(window);
  r.args_json = std::move(args_json);
  return send(std::move(r));
}

backends::headless::CallOutcome RunningApp::call_bytes(std::string command, std::vector<std::uint8_t> bytes) {
  auto r = from_main(std::move(command));
  r.bytes = std::move(bytes);
  return send(std::move(r));
}

backends::headless::CallOutcome RunningApp::send(backends::headless::CallRequest r) {
  auto out = backend.call(std::move(r));
  // EXPECT lets the test go on; a failed call yields a default-made outcome.
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  return out ? *out : backends::headless::CallOutcome{};
}

std::string RunningApp::main_url() {
  auto state = backend.window_state("main");
  // A failed query and an absent window both give the placeholder text.
  if (!state || !*state) return "(no main window)";
  return (*state)->url;
}

std::vector<json::Value> RunningApp::take_ops(std::string_view op) {
  std::vector<json::Value> out;
  for (auto& entry : backend.take_log())
    if (entry.contains("op") && entry["op"] == op) out.push_back(std::move(entry));
  return out;
}

std::vector<std::string> requests(const std::vector<json::Value>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    std::string op = e.value("op", "");
    // Navigations are left out. For an event, window and policy come before target, name and
    // payload: {op: event, target: *, name: tray-set-menu, payload: "visible"} gives `event *
    // tray-set-menu "visible"`.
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

}  // namespace selka::testing
