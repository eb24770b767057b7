/*
 * Builds the test definitions and drives a HeadlessBackend from a dedicated thread. start()
 * launches run() there and passes its result back through a promise. stop() and join() collect
 * that result once and keep it in last_ for later calls. call() and take_ops() talk to the running
 * backend from the test thread.
 */
#include "headless_app.hpp"

#include <gtest/gtest.h>

namespace selka::testing {

std::shared_ptr<shell::ConfigView> selka_config() {
  auto view = std::make_shared<shell::ConfigView>();
  view->product_name = "Selka";
  view->main_url = "https://selka.example/";
  view->main_window.label = "main";
  view->main_window.url = "https://selka.example/";
  view->main_window.visible = false;
  return view;
}

shell::AppDefinition definition(std::shared_ptr<const shell::ConfigView> config, std::vector<std::string> args) {
  shell::AppDefinition def;
  def.config = std::move(config);
  def.args = std::move(args);
  return def;
}

shell::AppDefinition minimal_definition(std::vector<std::string> args) {
  auto config = selka_config();
  config->deep_link_schemes = {"selka", "selka2", "tel"};
  config->main_window.url = "https://selka.example/index.html";
  return definition(std::move(config), std::move(args));
}

bool HeadlessApp::start(shell::AppDefinition def) {
  std::promise<Result<int>> done;
  result_ = done.get_future();
  // The promise moves into the thread, so run()'s result reaches result_ however the loop ends.
  // main_id is set on that thread so that tests can compare against it.
  main_ = std::thread([this, def = std::move(def), done = std::move(done)]() mutable {
    main_id = std::this_thread::get_id();
    done.set_value(backend.run(std::move(def)));
  });
  ready_ = backend.wait_ready();
  return ready_;
}

Result<int> HeadlessApp::stop() {
  // Once joined, or if never started, later calls return the stored result, which is "not started"
  // if start() never ran.
  if (!main_.joinable()) return last_;
  (void)backend.request_exit(0);
  main_.join();
  last_ = result_.get();
  return last_;
}

Result<int> HeadlessApp::join() {
  if (main_.joinable()) {
    main_.join();
    last_ = result_.get();
  }
  return last_;
}

backends::headless::CallOutcome HeadlessApp::call(std::string command, std::string args_json, std::string window) {
  backends::headless::CallRequest r;
  r.window = std::move(window);
  r.origin = "https://selka.example";
  r.command = std::move(command);
  r.args_json = std::move(args_json);
  auto out = backend.call(std::move(r));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  // A failed call has already failed the test; the empty outcome only lets the test carry on.
  return out ? *out : backends::headless::CallOutcome{};
}

std::vector<json::Value> HeadlessApp::take_ops(std::string_view op) {
  std::vector<json::Value> out;
  // Entries of other kinds are discarded along with the rest of the taken log, not put back.
  for (auto& e : backend.take_log())
    if (e.contains("op") && e["op"] == op) out.push_back(std::move(e));
  return out;
}

}  // namespace selka::testing
