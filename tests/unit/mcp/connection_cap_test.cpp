// The server's cap on open connections: at the cap a newcomer makes room by
// closing the connection with the least claim, oldest first: one that has
// not shown the token, whatever it is doing (waiting, in a head, in the
// budget's line, in a body). One whose head carried the token is never
// closed for room, nor one whose request is in hand; and the whole program
// under a low open-files limit keeps serving and reading its own files
// while a crowd stays open.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge_app.hpp"
#include "harness_process.hpp"
#include "mcp/body_budget.hpp"

namespace selka::mcp {
namespace {

using namespace testing;

class ConnectionCap : public BridgeApp {
 protected:
  void start(std::size_t cap) {
    set_server_limits(ServerLimits{.bodies = budget_, .connections = cap});
    port_ = start_server();
  }

  Headers no_token() const {
    return {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Content-Type", "application/json"}};
  }
  // A connection that has had one ping answered and waits for its next request.
  Connection idle_one() {
    Connection c(port_);
    answered(c);
    return c;
  }
  void answered(Connection& c) {
    ASSERT_TRUE(c.send(request("POST", "/mcp", good_headers(port_), UNVERSIONED_PING)));
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, PONG);
  }
  // A connection whose tool call waits for the page; the page's view of it.
  PageRequest busy_one(Connection& c) {
    EXPECT_TRUE(c.send(request("POST", "/mcp", good_headers(port_),
                               R"({"id":1,"method":"tools/call","params":{"name":"get_my_status"}})")));
    auto seen = page_.next();
    EXPECT_TRUE(seen);
    return seen ? *seen : PageRequest{};
  }
  void answer(Connection& c, const PageRequest& seen) {
    ASSERT_TRUE(mcp_response(handle_, seen.id, json::Value("late but there"), false));
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"late but there","type":"text"}]}})");
  }
  // Holds `bytes` of the body budget until the test ends.
  void hold_budget(std::size_t bytes) {
    held_ = boost::asio::co_spawn(io_, budget_->take(bytes), boost::asio::use_future);
    io_.run();
    ASSERT_EQ(budget_->held(), bytes);
  }

  static constexpr std::size_t kBudget = 64 * 1024;
  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(kBudget, SIZE_MAX, nullptr);
  boost::asio::io_context io_;
  std::future<std::optional<BodyBudget::Ticket>> held_;
  std::uint16_t port_ = 0;
};

// One connection without the token in each stage a client can stall in, an
// agent's idle connection and its call waiting for the page: newcomers
// close the four in the order they came, and neither of the agent's.
TEST_F(ConnectionCap, NewcomersCloseTheOldestWithoutTheTokenInAnyStageAndNeverTheAgents) {
  start(6);
  hold_budget(kBudget - 100);  // one small body fits beside it, no more
  Connection agent = idle_one();
  Connection busy(port_);
  const PageRequest call = busy_one(busy);

  const std::string small_post = request("POST", "/mcp", no_token(), padded_ping(100));
  const std::size_t head_size = small_post.size() - 100;
  Connection silent(port_);  // connected, nothing sent
  Connection slow_head(port_);
  ASSERT_TRUE(slow_head.send(std::string_view(small_post).substr(0, head_size / 2)));
  Connection slow_body(port_);
  ASSERT_TRUE(slow_body.send(std::string_view(small_post).substr(0, head_size + 50)));
  ASSERT_TRUE(eventually([&] { return budget_->held() == kBudget; }));
  Connection in_line(port_);
  ASSERT_TRUE(in_line.send(std::string_view(small_post).substr(0, head_size)));
  ASSERT_TRUE(eventually([&] { return budget_->waiting() == 1; }));

  std::vector<Connection> newcomers;
  for (Connection* oldest : {&silent, &slow_head, &slow_body, &in_line}) {
    newcomers.emplace_back(port_);
    EXPECT_TRUE(oldest->closed_by_peer());
  }
  EXPECT_TRUE(eventually([&] { return budget_->waiting() == 0; })) << "a closed connection kept its place in line";
  // The agent's idle connection is served as ever, and so is its call.
  answered(agent);
  answer(busy, call);
  // The newest newcomer goes last.
  newcomers.emplace_back(port_);
  EXPECT_TRUE(newcomers.front().closed_by_peer());
  answered(agent);
}

// Connections that carried the token are kept even when the cap is reached
// with them alone: a newcomer waits until one of them goes.
TEST_F(ConnectionCap, WithOnlyTheAgentsConnectionsANewcomerWaitsForOneToGo) {
  start(2);
  auto first = std::make_unique<Connection>(port_);
  Connection second(port_);
  const PageRequest first_call = busy_one(*first);
  const PageRequest second_call = busy_one(second);

  Connection waiting(port_);
  ASSERT_TRUE(waiting.send(request("POST", "/mcp", good_headers(port_), UNVERSIONED_PING)));
  // Both requests in hand are kept: the newcomer is not let in meanwhile.
  EXPECT_FALSE(waiting.read(300ms));
  answer(*first, first_call);  // first now waits for its next request, and stays
  EXPECT_FALSE(waiting.read(300ms));
  first.reset();  // its client goes
  auto reply = waiting.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, PONG);
  answer(second, second_call);
}

// The wait for the budget is part of the body's time: a client that never
// gets its turn is closed when its body's time is up, and leaves the line.
TEST_F(ConnectionCap, TheWaitForTheBudgetCountsTowardTheBodysTime) {
  set_server_limits(ServerLimits{.body = 300ms, .bodies = budget_});
  port_ = start_server();
  hold_budget(kBudget);
  Connection waiting(port_);
  ASSERT_TRUE(waiting.send(request("POST", "/mcp", no_token(), padded_ping(100))));
  ASSERT_TRUE(eventually([&] { return budget_->waiting() == 1; }));
  EXPECT_TRUE(waiting.closed_by_peer());
  EXPECT_EQ(budget_->waiting(), 0u);
  // The agent was never in that line.
  auto reply = post(port_, UNVERSIONED_PING);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, PONG);
}

// More idle connections without the token than the program may open
// files: the oldest make room for newer ones, the agent with the token is
// served, and the program still opens its settings file.
TEST(DescriptorLimit, ACrowdOfIdleConnectionsLeavesTheProgramItsFiles) {
  constexpr int open_files = 256;
  selka::testing::TempDir home("descriptor-limit");
  const std::uint16_t port = free_port();
  HarnessProcess harness(SELKA_HARNESS, home.path(), port, TOKEN, open_files);
  ASSERT_TRUE(harness.started());
  ASSERT_EQ(harness.op(R"({"op":"advance","ms":0})"), R"({"ok":null})");  // set up, bridge started
  ASSERT_TRUE(eventually([&] { return Connection(port).connected(); }));

  Headers headers = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}};
  const std::string refused = request("POST", "/mcp", headers, UNVERSIONED_PING);
  headers.emplace_back("Authorization", "Bearer " + std::string(TOKEN));
  const std::string ping = request("POST", "/mcp", headers, UNVERSIONED_PING);
  std::vector<Connection> crowd;
  for (int i = 0; i < open_files + 50; ++i) {
    crowd.emplace_back(port);
    ASSERT_TRUE(crowd.back().send(refused)) << i;
    auto reply = crowd.back().read(30s);
    ASSERT_TRUE(reply) << "connection " << i << " was not served";
    ASSERT_EQ(reply->status, 401) << i;
  }
  auto fresh = roundtrip(port, ping);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, PONG);
  EXPECT_EQ(harness.op(R"({"op":"call","cmd":"mcp_status","keys":["port"]})"),
            R"({"ok":{"port":)" + std::to_string(port) + "}}");
  EXPECT_TRUE(crowd.front().closed_by_peer());
}

}  // namespace
}  // namespace selka::mcp
