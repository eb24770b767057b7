// Fixtures of the shell-command and update tests: a private HOME and config
// folder per test, a scripted updater service, and an application on the
// headless shell that answers the shell and update commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/index.hpp"
#include "app/shell_commands.hpp"
#include "app/support_update.hpp"
#include "app/update_check.hpp"
#include "app/update_check_service.hpp"
#include "config/configuration.hpp"
#include "json/record.hpp"
#include "runtime/runtime.hpp"
#include "backends/headless/headless.hpp"
#include "support/headless_app.hpp"
#include "support/patience.hpp"
#include "support/temp_home.hpp"
#include "windows/call_session.hpp"

namespace selka::cmds_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh HOME (support/temp_home.hpp); the process-wide session list and
// prepared-update state start empty and unpoisoned.
class TempHome : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    selka::testing::TempHome::SetUp();
    reset_process_state();
  }
  void TearDown() override {
    reset_process_state();
    selka::testing::TempHome::TearDown();
  }
  static void reset_process_state() {
    *windows::ACTIVE_CALL_SESSIONS.lock() = {};
    windows::ACTIVE_CALL_SESSIONS.clear_poison();
    *app::SUPPORT_UPDATE.lock() = std::nullopt;
    app::SUPPORT_UPDATE.clear_poison();
    *app::SUPPORT_UPDATE_CANCELLED.lock() = std::nullopt;
    app::SUPPORT_UPDATE_CANCELLED.clear_poison();
    app::SUPPORT_UPDATE_BUSY = false;
  }
  static void open_session(std::string id, std::string kind) {
    windows::ShowCallPayload p;
    p.session_id = std::move(id);
    p.kind = std::move(kind);
    windows::upsert_call_session(p);
  }
};

// ---- a scripted updater ---------------------------------------------------------

class FakeArchive final : public app::UpdateArchive {
 public:
  explicit FakeArchive(std::string version) : version_(std::move(version)) {}
  std::size_t size() const override { return version_.size(); }
  const std::string& version() const { return version_; }

 private:
  std::string version_;
};

// What the service does, changed by the test at any time; counts and times
// what the program asked of it.
struct UpdaterScript {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> obtain_error;
  std::optional<std::string> check_error;
  std::optional<std::string> available;  // none: no newer version
  std::optional<std::string> download_error;
  std::deque<std::optional<std::string>> install_results;  // error texts; empty: success
  bool hold_downloads = false;
  int obtains = 0, checks = 0, downloads_started = 0, downloads = 0, installs = 0;
  std::vector<runtime::TimePoint> obtain_times, check_times;
  std::vector<std::string> installed;  // versions of the archives installed
  std::function<void()> during_download;  // runs inside each download

  void release_downloads() {
    {
      std::lock_guard lock(m);
      hold_downloads = false;
    }
    cv.notify_all();
  }
  // Waits (real time, bounded) until the predicate holds.
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds limit = selka::testing::kPatience) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

class FakeUpdater final : public app::AppUpdater {
 public:
  explicit FakeUpdater(std::shared_ptr<UpdaterScript> s) : s_(std::move(s)) {}

  Result<std::optional<updater::UpdateDescriptor>> check() override {
    std::lock_guard lock(s_->m);
    ++s_->checks;
    s_->check_times.push_back(runtime::clock().now());
    s_->cv.notify_all();
    if (s_->check_error) return std::unexpected(*s_->check_error);
    if (!s_->available) return std::nullopt;
    return updater::UpdateDescriptor{*s_->available, "2.0.16", "https://downloads.selka.example/a.tar.gz", "sig"};
  }
  Result<std::unique_ptr<app::UpdateArchive>> download(const updater::UpdateDescriptor& u) override {
    std::function<void()> hook;
    {
      std::unique_lock lock(s_->m);
      ++s_->downloads_started;
      s_->cv.notify_all();
      s_->cv.wait(lock, [&] { return !s_->hold_downloads; });
      hook = s_->during_download;
    }
    if (hook) hook();
    std::lock_guard lock(s_->m);
    ++s_->downloads;
    s_->cv.notify_all();
    if (s_->download_error) return std::unexpected(*s_->download_error);
    return std::make_unique<FakeArchive>(u.version);
  }
  Result<void> install(const updater::UpdateDescriptor&, const app::UpdateArchive& a) override {
    std::lock_guard lock(s_->m);
    ++s_->installs;
    s_->cv.notify_all();
    if (!s_->install_results.empty()) {
      auto r = s_->install_results.front();
      s_->install_results.pop_front();
      if (r) return std::unexpected(*r);
    }
    s_->installed.push_back(dynamic_cast<const FakeArchive&>(a).version());
    return {};
  }

 private:
  std::shared_ptr<UpdaterScript> s_;
};

inline app::UpdaterService scripted_service(std::shared_ptr<UpdaterScript> s) {
  return app::UpdaterService{[s]() -> Result<std::shared_ptr<app::AppUpdater>> {
    {
      std::lock_guard lock(s->m);
      ++s->obtains;
      s->obtain_times.push_back(runtime::clock().now());
      s->cv.notify_all();
      if (s->obtain_error) return std::unexpected(*s->obtain_error);
    }
    return std::make_shared<FakeUpdater>(s);
  }};
}

// A configuration whose updater entry carries the given key text (raw JSON
// value, so that a test can also give a number or leave it out).
inline std::shared_ptr<const config::CompiledConfiguration> config_with_updater(std::optional<std::string> entry_json) {
  auto c = std::make_shared<config::CompiledConfiguration>();
  c->identity = {.product_name = "Selka", .version = "2.0.16", .identifier = "com.drennet.selka"};
  c->build.main_url = "https://selka.example/";
  if (entry_json) c->plugins.emplace(std::string(config::kUpdaterPluginKey), *entry_json);
  return c;
}
inline const char* kUsableUpdaterEntry = R"({"endpoints":["https://downloads.selka.example/latest.json"],"pubkey":"dW50cnVzdGVkIGNvbW1lbnQ="})";

// ---- the application --------------------------------------------------------------

struct AppOptions {
  bool virtual_clock = false;
  std::shared_ptr<const config::CompiledConfiguration> config = config_with_updater(kUsableUpdaterEntry);
  std::shared_ptr<UpdaterScript> updater = std::make_shared<UpdaterScript>();
  std::function<void(shell::ShellHandle)> setup;  // runs last in the start-up hook
};

// The shell and update commands on a headless application that runs on its
// own thread (the shell's main thread).
class CmdsApp {
 public:
  explicit CmdsApp(AppOptions options = {})
      : options_(std::move(options)), app_(backends::headless::Options{.virtual_clock = options_.virtual_clock}) {
    auto view = selka::testing::selka_config();
    view->version = "2.0.16";
    view->identifier = "com.drennet.selka";
    shell::AppDefinition def = selka::testing::definition(view, {"selka"});
    def.setup = [o = options_](shell::ShellHandle app) {
      app.state().put<const config::CompiledConfiguration>(o.config);
      app.state().put<app::UpdaterService>(scripted_service(o.updater));
      if (o.setup) o.setup(app);
    };
    static const commands::CommandIndex index = [] {
      std::vector<commands::CommandDescriptor> rows;
      for (auto part : {app::shell_commands(), app::update_commands(), app::support_update_commands()})
        for (auto& r : part) rows.push_back(std::move(r));
      return commands::CommandIndex(std::move(rows));
    }();
    def.dispatch_command = [](shell::CommandCall call) { return index.dispatch(std::move(call)); };
    (void)app_.start(std::move(def));
  }
  bool ready() const { return app_.ready(); }
  // Ends the application if it still runs; its exit status.
  int stop() { return status(app_.stop()); }
  // Waits for the loop to end on its own (an exit or restart request).
  int wait_finished() { return status(app_.join()); }
  shell::ShellHandle handle() const { return app_.handle(); }
  UpdaterScript& updater() { return *options_.updater; }

  backends::headless::CallOutcome call(std::string command, std::string args_json = "{}", std::string window = "main") {
    return app_.call(std::move(command), std::move(args_json), std::move(window));
  }
  // The requests of one kind since the last take, from the whole log.
  std::vector<json::Value> take_ops(std::string_view op) { return app_.take_ops(op); }

 private:
  static int status(const Result<int>& r) { return r ? *r : -1; }

  AppOptions options_;
  selka::testing::HeadlessApp app_;

 public:
  backends::headless::HeadlessBackend& backend = app_.backend;
};

// A JSON text for a page answer: the rejection value of an error text.
inline std::string json_text(std::string_view s) { return json::write_compact(json::Value(std::string(s))); }

}  // namespace selka::cmds_test
