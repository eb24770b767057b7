// Many calls and connections at once, on a runtime of two workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bridge_app.hpp"
#include "json/record.hpp"
#include "mcp/dispatch.hpp"

namespace selka::mcp {
namespace {

using namespace testing;

// Set before anything starts the runtime: every test of this executable runs
// on two workers, so a call that held a thread while it waits would show.
const bool kTwoWorkers = [] {
  runtime::configure_workers(2);
  return true;
}();

std::string search_call(int n) {
  return R"({"id":)" + std::to_string(n) + R"(,"method":"tools/call","params":{"name":"search_contacts","arguments":{"query":"q)" +
         std::to_string(n) + R"("}}})";
}

class Load : public BridgeApp {
 protected:
  std::size_t pending_count() { return state().pending.lock()->size(); }
};

TEST_F(Load, TwoHundredConcurrentCallsEachGetTheirOwnAnswer) {
  ASSERT_TRUE(kTwoWorkers);
  const std::uint16_t port = start_server();
  constexpr int calls = 200;
  std::vector<Connection> clients;
  for (int i = 0; i < calls; ++i) {
    clients.emplace_back(port);
    ASSERT_TRUE(clients.back().send(request("POST", "/mcp", good_headers(port), search_call(i))));
  }
  std::vector<PageRequest> requests;
  for (int i = 0; i < calls; ++i) {
    auto r = page_.next();
    ASSERT_TRUE(r) << i;
    requests.push_back(std::move(*r));
  }
  std::mt19937 random(20240607);
  std::shuffle(requests.begin(), requests.end(), random);
  std::vector<std::future<void>> answers;
  for (const PageRequest& r : requests) {
    const int delay_ms = std::uniform_int_distribution<int>(0, 30)(random);
    answers.push_back(std::async(std::launch::async, [this, r, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      json::Value result = json::Value::object();
      result["found"] = r.arguments.at("query");
      (void)mcp_response(handle_, r.id, result, false);
    }));
  }
  for (auto& a : answers) a.get();
  for (int i = 0; i < calls; ++i) {
    auto reply = clients[i].read();
    ASSERT_TRUE(reply) << i;
    const std::string expected = "{\"id\":" + std::to_string(i) +
                                 R"(,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"found\": \"q)" +
                                 std::to_string(i) + R"(\"\n}","type":"text"}]}})";
    EXPECT_EQ(reply->body, expected);
  }
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(Load, PingAnswersWhileAThousandCallsWaitForThePage) {
  const std::uint16_t port = start_server();
  constexpr int calls = 1000;
  std::vector<Connection> clients;
  clients.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    clients.emplace_back(port);
    ASSERT_TRUE(clients.back().send(request("POST", "/mcp", good_headers(port), search_call(i))));
  }
  ASSERT_TRUE(eventually([&] { return pending_count() == calls; })) << pending_count();
  auto pong = post(port, UNVERSIONED_PING);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, PONG);
  EXPECT_EQ(pending_count(), static_cast<std::size_t>(calls));

  stop(handle_);  // every waiting call ends with the stopped-server text
  for (int i = 0; i < calls; ++i) {
    auto reply = clients[i].read();
    ASSERT_TRUE(reply) << i;
    EXPECT_NE(reply->body.find(STOPPED_WHILE_RUNNING), std::string::npos);
  }
}

// The header limit is long enough that no request sent whole runs into it
// on a loaded machine, and far shorter than the slow client's trickle,
// which waits 300 ms after each of its bytes.
TEST_F(Load, ASlowHeaderIsDroppedWhileOthersAreServed) {
  set_server_limits(ServerLimits{.header = 5000ms});
  const std::uint16_t port = start_server();
  Connection slow(port);
  const std::string header = request("POST", "/mcp", good_headers(port), UNVERSIONED_PING);
  std::atomic<bool> dropped{false};
  auto trickle = std::async(std::launch::async, [&] {
    for (char byte : header) {
      if (!slow.send(std::string_view(&byte, 1))) break;
      if (slow.closed_by_peer(300ms)) {
        dropped = true;
        return;
      }
    }
  });
  // Served meanwhile, on fresh and on kept-alive connections.
  Connection steady(port);
  while (trickle.wait_for(0ms) != std::future_status::ready) {
    ASSERT_TRUE(steady.send(request("POST", "/mcp", good_headers(port), UNVERSIONED_PING)));
    auto reply = steady.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, PONG);
    std::this_thread::sleep_for(50ms);
  }
  trickle.get();
  EXPECT_TRUE(dropped) << "the slow client sent its whole request";
}

// The connection's time-outs cover reading and writing, never the wait for
// the page: a call that waits longer than all of them still gets its answer.
// They are long enough that the request and the answer themselves never run
// into them on a loaded machine.
TEST_F(Load, TheWaitForThePageHasNoConnectionTimeOut) {
  set_server_limits(ServerLimits{.idle = 2000ms, .header = 2000ms, .body = 2000ms, .write = 2000ms});
  const std::uint16_t port = start_server();
  Connection c(port);
  ASSERT_TRUE(c.send(request("POST", "/mcp", good_headers(port), search_call(1))));
  auto request_seen = page_.next();
  ASSERT_TRUE(request_seen);
  std::this_thread::sleep_for(5000ms);
  ASSERT_TRUE(mcp_response(handle_, request_seen->id, json::Value("late but fine"), false));
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body,
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"late but fine","type":"text"}]}})");
}

TEST_F(Load, IdleKeptAliveConnectionsDoNotStopService) {
  const std::uint16_t port = start_server();
  std::vector<Connection> idle;
  for (int i = 0; i < 500; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().send(request("POST", "/mcp", good_headers(port), UNVERSIONED_PING)));
  }
  for (auto& c : idle) ASSERT_TRUE(c.read());
  auto fresh = post(port, UNVERSIONED_PING);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, PONG);
  ASSERT_TRUE(idle[250].send(request("POST", "/mcp", good_headers(port), UNVERSIONED_PING)));
  EXPECT_EQ(idle[250].read()->body, PONG);
}

TEST_F(Load, IdleConnectionsAreClosedAfterTheirTimeOut) {
  set_server_limits(ServerLimits{.idle = 1000ms});
  const std::uint16_t port = start_server();
  Connection c(port);
  ASSERT_TRUE(c.send(request("POST", "/mcp", good_headers(port), UNVERSIONED_PING)));
  ASSERT_TRUE(c.read());
  EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
}  // namespace selka::mcp
