// The whole program on the headless shell in a temporary HOME, with the
// offline check made deterministic: it runs inside the start-up hook and
// finds the company environment reachable (a loopback listener of the
// test), unless a test asks otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "environment/offline_check.hpp"
#include "environment/sso.hpp"
#include "selka_build_config.hpp"
#include "support/loopback.hpp"
#include "support/patience.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"

namespace selka::environment {

// The company's base domain as this build knows it.
inline const std::string B(BASE_DOMAIN);

using selka::testing::LoopbackPort;

class EnvironmentApp : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    saved_options_ = offline_check_options();
    OfflineCheckOptions options;
    options.run_inline = true;
    // The start-up check reaches the listener below, however loaded the machine.
    options.budget = selka::testing::kPatience;
    options.resolve = [port = reachable_.port()](const std::string&, std::uint16_t) {
      return Result<std::vector<SocketAddress>>(
          std::vector<SocketAddress>{*SocketAddress::from_ip("127.0.0.1", port)});
    };
    set_offline_check_options(options);
    // Process-wide state of the sign-in links starts afresh in every test.
    {
      std::lock_guard lock(LAST_SSO_DEEP_LINK.mutex);
      LAST_SSO_DEEP_LINK.text.reset();
    }
    HAS_TAKEN_LAUNCH_DEEP_LINKS = false;
  }

  void TearDown() override {
    stop();
    set_offline_check_options(saved_options_);
    TempHome::TearDown();
  }

  void start(std::vector<std::string> args = {"selka"}) {
    app_.emplace(std::move(args));
    backend_ = &app_->backend;
    ASSERT_TRUE(app_->ready());
  }

  void stop() {
    if (app_) (void)app_->exit();
  }

  shell::ShellHandle handle() const { return app_->handle(); }

  // Where window "main" is now.
  std::string main_url() { return app_->main_url(); }
  // The page in "main" moves to the URL as if the user followed a link.
  void show_page(const std::string& url) {
    auto main = handle().get_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->navigate(url).has_value());
    ASSERT_EQ(main_url(), url);
  }
  // The requests of one kind since the last take.
  std::vector<json::Value> log_of(std::string_view op) { return app_->take_ops(op); }

  LoopbackPort reachable_ = LoopbackPort::listening();
  OfflineCheckOptions saved_options_;
  std::optional<selka::testing::RunningApp> app_;
  backends::headless::HeadlessBackend* backend_ = nullptr;
};

}  // namespace selka::environment
