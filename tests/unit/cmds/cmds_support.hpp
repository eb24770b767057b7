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
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "windows/call_session.hpp"

namespace selka::cmds_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HOME, XDG_DATA_HOME and XDG_CONFIG_HOME in a fresh folder; the process-wide
// session list and prepared-update state start empty and unpoisoned.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "selka-cmds-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    fs::create_directories(root_ / "home");
    reset_process_state();
  }
  void TearDown() override {
    reset_process_state();
    for (auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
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

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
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
  bool wait_for(P pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

class FakeUpdater final : public app::AppUpdater {
 public:
  explicit FakeUpdater(std::shared_ptr<UpdaterScript> s) : s_(std::move(s)) {}

  app::UpdateResult<std::optional<platform::UpdateDescriptor>> check() override {
    std::lock_guard lock(s_->m);
    ++s_->checks;
    s_->check_times.push_back(runtime::clock().now());
    s_->cv.notify_all();
    if (s_->check_error) return std::unexpected(*s_->check_error);
    if (!s_->available) return std::nullopt;
    return platform::UpdateDescriptor{*s_->available, "2.0.16", "https://downloads.selka.example/a.tar.gz", "sig"};
  }
  app::UpdateResult<std::unique_ptr<app::UpdateArchive>> download(const platform::UpdateDescriptor& u) override {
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
  app::UpdateResult<void> install(const platform::UpdateDescriptor&, const app::UpdateArchive& a) override {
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
  return app::UpdaterService{[s]() -> app::UpdateResult<std::shared_ptr<app::AppUpdater>> {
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
      : options_(std::move(options)), backend(shell::headless::Options{.virtual_clock = options_.virtual_clock}) {
    auto view = std::make_shared<shell::ConfigView>();
    view->product_name = "Selka";
    view->version = "2.0.16";
    view->identifier = "com.drennet.selka";
    view->main_url = "https://selka.example/";
    view->main_window.label = "main";
    view->main_window.url = "https://selka.example/";
    view->main_window.visible = false;
    shell::AppDefinition def;
    def.config = view;
    def.args = {"selka"};
    def.setup = [o = options_](shell::ShellHandle app) {
      app.state().adopt<const config::CompiledConfiguration>(o.config);
      app.state().manage(scripted_service(o.updater));
      if (o.setup) o.setup(app);
    };
    static const commands::CommandIndex index = [] {
      std::vector<commands::CommandDescriptor> rows;
      for (auto part : {app::shell_commands(), app::update_commands(), app::support_update_commands()})
        for (auto& r : part) rows.push_back(std::move(r));
      return commands::CommandIndex(std::move(rows));
    }();
    def.dispatch_command = [](shell::CommandCall call) { return index.dispatch(std::move(call)); };
    thread_ = std::thread([this, def = std::move(def)]() mutable {
      auto r = backend.run(std::move(def));
      status_ = r ? *r : -1;
    });
    ready_ = backend.wait_ready();
  }
  ~CmdsApp() { stop(); }
  bool ready() const { return ready_; }
  // Ends the application if it still runs; its exit status.
  int stop() {
    if (thread_.joinable()) {
      (void)backend.request_exit(0);
      thread_.join();
    }
    return status_;
  }
  // Waits for the loop to end on its own (an exit or restart request).
  int wait_finished() {
    backend.wait_finished();
    if (thread_.joinable()) thread_.join();
    return status_;
  }
  shell::ShellHandle handle() const { return backend.handle(); }
  UpdaterScript& updater() { return *options_.updater; }

  shell::headless::CallOutcome call(std::string command, std::string args_json = "{}", std::string window = "main") {
    shell::headless::CallRequest r;
    r.window = std::move(window);
    r.origin = "https://selka.example";
    r.command = std::move(command);
    r.args_json = std::move(args_json);
    auto out = backend.call(std::move(r));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? *out : shell::headless::CallOutcome{};
  }
  // The requests of one kind since the last take, from the whole log.
  std::vector<json::Value> take_ops(std::string_view op) {
    std::vector<json::Value> out;
    for (auto& e : backend.take_log())
      if (e.contains("op") && e["op"] == op) out.push_back(std::move(e));
    return out;
  }

 private:
  AppOptions options_;

 public:
  shell::headless::HeadlessBackend backend;

 private:
  std::thread thread_;
  int status_ = -1;
  bool ready_ = false;
};

// A JSON text for a page answer: the rejection value of an error text.
inline std::string json_text(std::string_view s) { return json::write_compact(json::Value(std::string(s))); }

}  // namespace selka::cmds_test
