// The whole program on the headless shell, in a temporary HOME, with the
// offline check made deterministic: it runs inside the start-up hook and
// finds the company environment reachable (a loopback listener of the
// test), unless a test asks otherwise.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/offline_check.hpp"
#include "app/run.hpp"
#include "app/sso.hpp"
#include "shell/headless/headless.hpp"
#include "temp_home.hpp"

namespace selka::testing {

// A TCP socket bound to a loopback address: listening (accepts connections)
// or closed (bound, then released, so connections are refused at once).
class LoopbackPort {
 public:
  static LoopbackPort listening(const char* ip = "127.0.0.1", int backlog = 16) { return LoopbackPort(ip, true, backlog); }
  static std::uint16_t closed(const char* ip = "127.0.0.2") { return LoopbackPort(ip, false, 0).port(); }
  LoopbackPort(LoopbackPort&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  LoopbackPort(const char* ip, bool listen, int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << ip;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listen) {
      ::listen(fd_, backlog);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RunningApp : public TempHome {
 protected:
  using Backend = shell::headless::HeadlessBackend;

  void SetUp() override {
    TempHome::SetUp();
    saved_options_ = app::offline_check_options();
    app::OfflineCheckOptions options;
    options.run_inline = true;
    options.resolve = [port = reachable_.port()](const std::string&, std::uint16_t) {
      return std::expected<std::vector<app::SocketAddress>, std::string>(
          std::vector<app::SocketAddress>{*app::SocketAddress::from_ip("127.0.0.1", port)});
    };
    app::set_offline_check_options(options);
    // Process-wide state of the sign-in links starts afresh in every test.
    {
      std::lock_guard lock(app::LAST_SSO_DEEP_LINK.mutex);
      app::LAST_SSO_DEEP_LINK.text.reset();
    }
    app::HAS_TAKEN_LAUNCH_DEEP_LINKS = false;
  }

  void TearDown() override {
    stop();
    app::set_offline_check_options(saved_options_);
    TempHome::TearDown();
  }

  void start(std::vector<std::string> args = {"selka"}) {
    backend_ = std::make_unique<Backend>();
    runner_ = std::thread([this, args = std::move(args)]() mutable { status_ = run_on(*backend_, std::move(args)); });
    ASSERT_TRUE(backend_->wait_ready());
  }

  void stop() {
    if (!runner_.joinable()) return;
    (void)backend_->request_exit(0);
    runner_.join();
  }

  shell::ShellHandle handle() const { return backend_->handle(); }

  // Where window "main" is now.
  std::string main_url() {
    auto state = backend_->window_state("main");
    if (!state || !*state) return "(no main window)";
    return (*state)->url;
  }
  // The page in "main" moves to the URL as if the user followed a link.
  void show_page(const std::string& url) {
    auto main = handle().get_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->navigate(url).has_value());
    ASSERT_EQ(main_url(), url);
  }
  // The requests of one kind since the last take.
  std::vector<json::Value> log_of(std::string_view op) {
    std::vector<json::Value> out;
    for (auto& entry : backend_->take_log())
      if (entry.contains("op") && entry["op"] == op) out.push_back(std::move(entry));
    return out;
  }

  LoopbackPort reachable_ = LoopbackPort::listening();
  app::OfflineCheckOptions saved_options_;
  std::unique_ptr<Backend> backend_;
  std::thread runner_;
  int status_ = -1;
};

}  // namespace selka::testing
