// The budget of request bodies: readers past it wait in the order they came
// and go on as bytes come back, and none is lost. Over the server's
// sockets, the agent with the token passes a crowd that waits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "bridge_app.hpp"
#include "mcp/body_budget.hpp"
#include "mcp/endpoint.hpp"

namespace selka::mcp {
namespace {

namespace asio = boost::asio;
using namespace testing;

// Readers on an io_context of the test's, each holding its bytes until the
// test lets it go; `admitted` lists them in the order they got in.
class Readers {
 public:
  explicit Readers(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}

  void start(const std::string& name, std::size_t bytes) {
    asio::co_spawn(
        io_,
        [this, name, bytes]() -> asio::awaitable<void> {
          std::optional<BodyBudget::Ticket> ticket = co_await budget_->take(bytes, &places_[name]);
          if (!ticket) {
            withdrawn.push_back(name);
            co_return;
          }
          EXPECT_EQ(ticket->bytes(), bytes);
          admitted.push_back(name);
          tickets_[name] = std::move(*ticket);
        },
        asio::detached);
    run();
    first_places_[name] = places_[name];
  }
  void let_go(const std::string& name) {
    tickets_.erase(name);
    run();
  }
  // Takes the reader out of the line, as its connection's lane would.
  void withdraw(const std::string& name) {
    if (first_places_[name]) budget_->withdraw(first_places_[name]);
    run();
  }
  // Lets every reader that can go on do so.
  void run() {
    io_.restart();  // poll() ran out of work last time
    io_.poll();
  }

  std::vector<std::string> admitted;
  std::vector<std::string> withdrawn;

 private:
  std::map<std::string, BodyBudget::Place> places_;        // while waiting
  std::map<std::string, BodyBudget::Place> first_places_;  // as it was when it started

  std::shared_ptr<BodyBudget> budget_;
  asio::io_context io_;
  std::map<std::string, BodyBudget::Ticket> tickets_;
};

TEST(BodyBudget, ReadersPastTheBudgetWaitInOrderAndGoOnAsBytesComeBack) {
  auto budget = std::make_shared<BodyBudget>(100, SIZE_MAX, nullptr);
  Readers readers(budget);
  readers.start("a", 60);
  readers.start("b", 60);
  readers.start("c", 30);  // would fit beside a, but b came first
  readers.start("d", 10);
  EXPECT_EQ(readers.admitted, (std::vector<std::string>{"a"}));
  EXPECT_EQ(budget->waiting(), 3u);
  readers.let_go("a");
  EXPECT_EQ(readers.admitted, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(budget->held(), 100u);
  for (const char* name : {"b", "c", "d"}) readers.let_go(name);
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// A reader that leaves the line (its time ran out, its connection was
// closed) gets nothing, and those it kept waiting behind it go on; one that
// is in already is not affected.
TEST(BodyBudget, AReaderThatLeavesTheLineGetsNothingAndThoseBehindItGoOn) {
  auto budget = std::make_shared<BodyBudget>(100, SIZE_MAX, nullptr);
  Readers readers(budget);
  readers.start("a", 60);
  readers.start("b", 60);
  readers.start("c", 30);
  readers.start("d", 20);
  readers.withdraw("c");  // from the middle of the line
  EXPECT_EQ(budget->waiting(), 2u);
  readers.withdraw("b");  // from its front: d fits beside a now
  EXPECT_EQ(readers.admitted, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(readers.withdrawn, (std::vector<std::string>{"c", "b"}));
  readers.withdraw("d");  // in already
  EXPECT_EQ(budget->held(), 80u);
  for (const char* name : {"a", "d"}) readers.let_go(name);
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

TEST(BodyBudget, ASizeAboveTheWholeBudgetGoesInAlone) {
  auto budget = std::make_shared<BodyBudget>(100, SIZE_MAX, nullptr);
  Readers readers(budget);
  readers.start("small", 30);
  readers.start("huge", 150);
  readers.start("after", 10);
  EXPECT_EQ(readers.admitted, (std::vector<std::string>{"small"}));
  readers.let_go("small");
  EXPECT_EQ(readers.admitted, (std::vector<std::string>{"small", "huge"}));
  readers.let_go("huge");
  EXPECT_EQ(readers.admitted, (std::vector<std::string>{"small", "huge", "after"}));
}

// Released from another thread, each waiting reader goes on on its own
// io_context's thread, and every one of many gets in.
TEST(BodyBudget, ReadersGoOnOnTheirOwnThreads) {
  auto budget = std::make_shared<BodyBudget>(1000, SIZE_MAX, nullptr);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  constexpr int readers = 200;
  std::atomic<int> done{0}, elsewhere{0};
  std::optional<BodyBudget::Ticket> first = asio::co_spawn(io, budget->take(1000), asio::use_future).get();
  for (int i = 0; i < readers; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::optional<BodyBudget::Ticket> ticket = co_await budget->take(300);
          if (!io.get_executor().running_in_this_thread()) ++elsewhere;
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return budget->waiting() == static_cast<std::size_t>(readers); }));
  first.reset();  // given back on the test's thread
  EXPECT_TRUE(eventually([&] { return done == readers; })) << done;
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(budget->held(), 0u);
  guard.reset();
  runner.join();
}

TEST(BodyBudget, MemoryIsHandedBackAsBytesGoThrough) {
  int handed_back = 0;
  auto budget = std::make_shared<BodyBudget>(100, 200, [&] { ++handed_back; });
  Readers readers(budget);
  for (std::string name : {"1", "2", "3"}) {
    readers.start(name, 50);
    readers.let_go(name);
  }
  EXPECT_EQ(handed_back, 0);  // 150 bytes through
  readers.start("4", 50);
  readers.start("5", 80);
  readers.let_go("4");
  EXPECT_EQ(handed_back, 1);  // 200, while "5" still holds its own
  readers.let_go("5");
  readers.start("6", 100);
  readers.let_go("6");
  EXPECT_EQ(handed_back, 1);  // 180 since
  readers.start("7", 20);
  readers.let_go("7");
  EXPECT_EQ(handed_back, 2);
  // Memory freed outside the budget counts as well.
  budget->freed(150);
  EXPECT_EQ(handed_back, 2);
  budget->freed(50);
  EXPECT_EQ(handed_back, 3);
}

// ---- over the server's sockets ------------------------------------------------

class ServerBudget : public BridgeApp {
 protected:
  void SetUp() override {
    BridgeApp::SetUp();
    set_server_limits(ServerLimits{.bodies = budget_});
    port_ = start_server();
  }
  Headers no_token() const { return {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Content-Type", "application/json"}}; }

  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(64 * 1024, SIZE_MAX, nullptr);
  std::uint16_t port_ = 0;
};

TEST_F(ServerBudget, ClientsWithoutTheTokenWaitTheirTurnWhileTheAgentIsServed) {
  const std::string large = padded_ping(60'000);
  const std::string raw_large = request("POST", "/mcp", no_token(), large);
  const std::size_t half = raw_large.size() - large.size() / 2;

  // Holds 60,000 bytes while its body is only half in.
  Connection holder(port_);
  ASSERT_TRUE(holder.send(std::string_view(raw_large).substr(0, half)));
  ASSERT_TRUE(eventually([&] { return budget_->held() == large.size(); }));

  std::vector<Connection> crowd;
  for (int i = 0; i < 3; ++i) {
    crowd.emplace_back(port_);
    ASSERT_TRUE(crowd.back().send(request("POST", "/mcp", no_token(), padded_ping(20'000))));
  }
  ASSERT_TRUE(eventually([&] { return budget_->waiting() == crowd.size(); }));

  // The agent's body of the same size goes past them.
  Connection agent(port_);
  ASSERT_TRUE(agent.send(request("POST", "/mcp", good_headers(port_), padded_ping(20'000))));
  auto pong = agent.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, PONG);
  EXPECT_EQ(budget_->waiting(), crowd.size());

  // Its bytes come back when the body's client goes away, and every one of
  // the crowd is answered as it would have been at once.
  { Connection gone = std::move(holder); }
  for (auto& c : crowd) {
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->body, BAD_TOKEN);
  }
  EXPECT_TRUE(eventually([&] { return budget_->held() == 0; })) << budget_->held();

  // A body that fails its rules gives its bytes back as well.
  auto malformed = roundtrip(port_, request("POST", "/mcp", no_token(), std::string(30'000, '[')));
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  EXPECT_TRUE(eventually([&] { return budget_->held() == 0; })) << budget_->held();
}

// The agent's call that waits for the page holds none of the budget: a body
// of the whole budget's size is read and answered meanwhile.
TEST_F(ServerBudget, TheAgentsWaitingCallsHoldNoneOfIt) {
  Connection call(port_);
  ASSERT_TRUE(call.send(request("POST", "/mcp", good_headers(port_),
                                R"({"id":1,"method":"tools/call","params":{"name":"get_my_status"}})")));
  auto seen = page_.next();
  ASSERT_TRUE(seen);
  auto refused = roundtrip(port_, request("POST", "/mcp", no_token(), padded_ping(64 * 1024)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  ASSERT_TRUE(mcp_response(handle_, seen->id, json::Value("done"), false));
  auto reply = call.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace selka::mcp
