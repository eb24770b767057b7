// A headless application with the bridge's state and a trusted page in
// "main", a private HOME, a virtual clock, and a scripted page that sees
// every "mcp-request" and answers it when told to.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bridge_definition.hpp"
#include "mcp/commands.hpp"
#include "mcp/config.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/server.hpp"
#include "mcp/state.hpp"
#include "runtime/runtime.hpp"
#include "support/headless_app.hpp"
#include "support/http_client.hpp"
#include "support/patience.hpp"
#include "support/temp_home.hpp"

namespace selka::mcp::testing {

// A ping as an agent sends it, and the server's answer.
inline constexpr std::string_view PING = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
inline constexpr std::string_view PONG = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// The same without the protocol version, which the server also answers.
inline constexpr std::string_view UNVERSIONED_PING = R"({"id":1,"method":"ping"})";
// A ping whose body is `size` bytes long, padded by a member the server
// does not read; answered with PONG.
inline std::string padded_ping(std::size_t size) {
  std::string body = R"({"id":1,"method":"ping","pad":")";
  body += std::string(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

using namespace std::chrono_literals;
using selka::testing::Connection;
using selka::testing::eventually;
using selka::testing::free_port;
using selka::testing::Headers;
using selka::testing::HttpReply;
using selka::testing::PortHolder;
using selka::testing::request;
using selka::testing::roundtrip;

template <class T>
std::future<T> spawn(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::io(), std::move(task), boost::asio::use_future);
}

struct PageRequest {
  std::uint64_t id = 0;
  std::string tool;
  std::string group;
  bool requires_confirmation = false;
  json::Value arguments;
  json::Value policy;
  std::string payload;  // as sent
};

// The page in "main" as far as tool calls go.
class TestPage {
 public:
  using Script = std::function<std::optional<BridgeAnswer>(const PageRequest&)>;

  void attach(backends::headless::HeadlessBackend& backend, shell::ShellHandle app) {
    app_ = std::move(app);
    backend.set_event_listener([this](const backends::headless::EventRecord& e) {
      if (e.name == "mcp-request" && e.target == "main" && e.payload_json) receive(*e.payload_json);
    });
  }

  // From now on every request is answered at once as the script says
  // (nothing: left unanswered).
  void answer_with(Script script) {
    std::lock_guard lock(m_);
    script_ = std::move(script);
  }

  std::optional<PageRequest> next(std::chrono::milliseconds limit = selka::testing::kPatience) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return std::nullopt;
    PageRequest r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

  std::size_t received() {
    std::lock_guard lock(m_);
    return received_;
  }

 private:
  void receive(const std::string& payload) {
    auto v = json::parse(payload);
    ASSERT_TRUE(v.has_value()) << payload;
    PageRequest r;
    r.id = v->at("id").get<std::uint64_t>();
    r.tool = v->at("tool").get<std::string>();
    r.group = v->at("group").get<std::string>();
    r.requires_confirmation = v->at("requiresConfirmation").get<bool>();
    r.arguments = v->at("arguments");
    r.policy = v->at("destinationPolicy");
    r.payload = payload;
    Script script;
    {
      std::lock_guard lock(m_);
      script = script_;
    }
    if (script) {
      if (auto answer = script(r)) (void)mcp_response(app_, r.id, std::move(answer->result), answer->is_error);
    }
    {
      std::lock_guard lock(m_);
      ++received_;
      queue_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  shell::ShellHandle app_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<PageRequest> queue_;
  std::size_t received_ = 0;
  Script script_;
};

class BridgeApp : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(app_.start(bridge_definition(MainPage::Trusted)));
    handle_ = app_.handle();
    page_.attach(app_.backend, handle_);
  }

  void TearDown() override {
    stop(handle_);
    app_.backend.set_event_listener({});
    app_.stop();
    set_server_limits(ServerLimits{});
    TempHome::TearDown();
  }

  McpState& state() { return *state_of(handle_); }
  runtime::VirtualClock& clock() { return *app_.backend.virtual_clock(); }

  std::shared_ptr<const Context> context(std::uint16_t port = 17520) {
    return std::make_shared<const Context>(Context{handle_, std::string(TOKEN), port});
  }

  void save(const McpConfig& config) { ASSERT_TRUE(save_config(handle_, config).has_value()); }

  // Enables the bridge on a free port with TOKEN and starts it.
  std::uint16_t start_server(McpConfig config = {}) {
    config.is_enabled = true;
    config.port = free_port();
    config.token = std::string(TOKEN);
    save(config);
    auto started = ensure_started(handle_);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    return config.port;
  }

  // Advances the virtual clock once it has `count` timers or sleepers.
  void advance_when_waiting(std::size_t count, std::chrono::milliseconds by) {
    ASSERT_TRUE(eventually([&] { return clock().pending() >= count; }));
    clock().advance(by);
  }

  Headers good_headers(std::uint16_t port) const {
    return {{"Host", "127.0.0.1:" + std::to_string(port)},
            {"Authorization", "Bearer " + std::string(TOKEN)},
            {"Content-Type", "application/json"}};
  }

  std::optional<HttpReply> post(std::uint16_t port, std::string_view body) {
    return roundtrip(port, request("POST", "/mcp", good_headers(port), body));
  }

  selka::testing::HeadlessApp app_{backends::headless::Options{.virtual_clock = true}};
  shell::ShellHandle handle_;
  TestPage page_;
};

}  // namespace selka::mcp::testing
