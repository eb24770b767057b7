// The server's cap on open connections: at the cap a new client is let in
// by closing the connection that has waited longest for its next request,
// never one whose request is in hand; and the whole program under a low
// open-files limit keeps serving and reading its own files while a crowd of
// idle connections stays open.
#include <gtest/gtest.h>

#include "bridge_app.hpp"
#include "harness_process.hpp"

namespace selka::mcp {
namespace {

using namespace testing;

class ConnectionCap : public BridgeApp {
 protected:
  void start(std::size_t cap) {
    set_server_limits(ServerLimits{.connections = cap});
    port_ = start_server();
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

  std::uint16_t port_ = 0;
};

TEST_F(ConnectionCap, TheLongestIdleConnectionMakesRoomAndABusyOneIsKept) {
  start(4);
  Connection busy(port_);  // the oldest, but its request is in hand
  const PageRequest call = busy_one(busy);
  Connection a = idle_one();
  Connection b = idle_one();
  Connection c = idle_one();

  Connection d = idle_one();  // the cap is reached: room is made
  EXPECT_TRUE(a.closed_by_peer());
  Connection e = idle_one();
  EXPECT_TRUE(b.closed_by_peer());
  // c asks again, so d has now waited longest, though c is older.
  answered(c);
  Connection f = idle_one();
  EXPECT_TRUE(d.closed_by_peer());

  for (Connection* kept : {&c, &e, &f}) answered(*kept);
  answer(busy, call);
}

TEST_F(ConnectionCap, WithNoneIdleANewClientWaitsForRoom) {
  start(2);
  Connection first(port_), second(port_);
  const PageRequest first_call = busy_one(first);
  const PageRequest second_call = busy_one(second);

  Connection waiting(port_);
  ASSERT_TRUE(waiting.send(request("POST", "/mcp", good_headers(port_), UNVERSIONED_PING)));
  // Both requests in hand are kept: the newcomer is not let in meanwhile.
  EXPECT_FALSE(waiting.read(300ms));
  answer(first, first_call);  // first now waits for its next request, and makes room
  auto reply = waiting.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, PONG);
  EXPECT_TRUE(first.closed_by_peer());
  answer(second, second_call);
}

// More idle connections than the program may open files: the oldest make
// room for newer ones, a new client is served, and the program still opens
// its settings file.
TEST(DescriptorLimit, ACrowdOfIdleConnectionsLeavesTheProgramItsFiles) {
  constexpr int open_files = 256;
  selka::testing::TempDir home("descriptor-limit");
  const std::uint16_t port = free_port();
  HarnessProcess harness(SELKA_HARNESS, home.path(), port, TOKEN, open_files);
  ASSERT_TRUE(harness.started());
  ASSERT_EQ(harness.op(R"({"op":"advance","ms":0})"), R"({"ok":null})");  // set up, bridge started
  ASSERT_TRUE(eventually([&] { return Connection(port).connected(); }));

  const Headers headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                           {"Authorization", "Bearer " + std::string(TOKEN)},
                           {"Content-Type", "application/json"}};
  const std::string ping = request("POST", "/mcp", headers, UNVERSIONED_PING);
  std::vector<Connection> crowd;
  for (int i = 0; i < open_files + 50; ++i) {
    crowd.emplace_back(port);
    ASSERT_TRUE(crowd.back().send(ping)) << i;
    auto reply = crowd.back().read(30s);
    ASSERT_TRUE(reply) << "connection " << i << " was not served";
    ASSERT_EQ(reply->body, PONG) << i;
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
