// The server's cap on open connections and its door. A newcomer is told by
// the bytes it has sent: the agent, whose whole head carries the token,
// gets in at once, from spare descriptors when nothing can go; one that
// has sent nothing or part of a head is held at the door for a while. At
// the cap a newcomer makes room by closing, at once, the connection with
// the least claim below its own, oldest first: one that has shown a head
// without the token, in any stage a client can stall in (waiting, in a
// head, in the budget's line, in a body, writing a refusal its client
// never reads, lingering after it), then one held with part of a head,
// then one held with nothing. One whose head carried the token is never
// closed for room, and no crowd, whatever it sends, keeps the agent's new
// connection out or makes the acceptor wait; and the whole program under a
// low open-files limit keeps serving and reading its own files while a
// crowd stays open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_app.hpp"
#include "crowd.hpp"
#include "harness_process.hpp"
#include "mcp/body_budget.hpp"
#include "own_network.hpp"

namespace selka::mcp {
namespace {

using namespace testing;

// A client on a socket of its own, for what Connection does not do: a small
// receive window, sending on a thread of its own, noticing that the server
// ended the connection without reading what it sent.
class RawClient {
 public:
  RawClient(std::uint16_t port, bool small_window) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (small_window) {
      const int window = 2048, segment = 536;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &window, sizeof window);
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    const sockaddr_in address = selka::testing::loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  virtual ~RawClient() {
    end_sending();
    ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One byte sent as urgent data, which ends a look at what came before it.
  bool send_urgent(char byte) { return ::send(fd_, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1; }
  // What the server sends until it has sent `until` or ends the connection.
  std::string read_until(std::string_view until) {
    std::string text;
    char chunk[4096];
    while (text.find(until) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, selka::testing::kPatienceMs) <= 0) break;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Whether the server has ended the connection. Nothing is read: what it
  // sent stays unread.
  virtual bool ended() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, selka::testing::kPatienceMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

 protected:
  // Ends the connection, and with it a send that blocks on the sender's thread.
  void end_sending() {
    ::shutdown(fd_, SHUT_RDWR);
    if (sender_.joinable()) sender_.join();
  }

  int fd_ = -1;
  bool connected_ = false;
  std::thread sender_;
};

// Sends `count` copies of a request back to back on a thread of its own,
// on a socket with a small receive window, and reads nothing until told:
// once that window and the server's send buffer are full, the server's
// write of an answer makes no progress and it stops reading.
class NeverReads : public RawClient {
 public:
  NeverReads(std::uint16_t port, std::string one, int count) : RawClient(port, true), one_(std::move(one)), count_(count) {
    sender_ = std::thread([this] {
      for (int i = 0; i < count_ && send(one_); ++i) sent_.fetch_add(1);
    });
  }
  ~NeverReads() override { end_sending(); }
  // Waits until the server has taken nothing for a while with requests
  // left to send: it is held up writing answers that this client does not
  // read. (On a slow machine a pause of the server's may pass for it: the
  // tests hold whichever it was.)
  bool stalled() {
    return eventually([&] {
      const int before = sent_.load();
      std::this_thread::sleep_for(300ms);
      return before < count_ && sent_.load() == before;
    });
  }
  // Reads until every request sent has its answer, each beginning with
  // `status_line`; how many came.
  int read_answers(std::string_view status_line) {
    std::string text;
    std::size_t looked = 0;
    int answers = 0;
    char chunk[16384];
    while (answers < count_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, selka::testing::kPatienceMs) <= 0) break;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t at; (at = text.find(status_line, looked)) != std::string::npos; looked = at + 1) ++answers;
      // Only a cut status line can still be found in what has been looked at.
      looked = std::max(looked, text.size() - std::min(text.size(), status_line.size()));
    }
    return answers;
  }

 private:
  const std::string one_;
  const int count_;
  std::atomic<int> sent_{0};
};

// Asks with Connection: close, reads its answer and holds its end open
// while the server lingers.
class Lingers : public RawClient {
 public:
  Lingers(std::uint16_t port, const std::string& close_request) : RawClient(port, false) {
    EXPECT_TRUE(send(close_request));
    std::string text;
    char chunk[4096];
    while (text.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, selka::testing::kPatienceMs) <= 0) break;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(text.starts_with("HTTP/1.1 404")) << text;
  }
  // The server's end of the stream came with the answer: the connection
  // is over once a byte sent to it brings a reset.
  bool ended() override {
    return eventually(
        [&] {
          if (::send(fd_, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return true;
          pollfd p{fd_, 0, 0};
          return ::poll(&p, 1, 20) > 0 && (p.revents & (POLLHUP | POLLERR));
        },
        selka::testing::kPatience, 0ms);
  }
};

class ConnectionCap : public BridgeApp {
 protected:
  void start(std::size_t cap, ServerLimits limits = {}) {
    limits.bodies = budget_;
    limits.connections = cap;
    set_server_limits(limits);
    port_ = start_server();
  }

  Headers no_token() const {
    return {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Content-Type", "application/json"}};
  }
  // Answered 404 whoever asks.
  std::string not_found(bool close = false) const {
    Headers headers = {{"Host", "127.0.0.1:" + std::to_string(port_)}};
    if (close) headers.emplace_back("Connection", "close");
    return request("GET", "/x", headers);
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
// agent's idle connection and its call waiting for the page: newcomers that
// have sent nothing close first those that have shown a head without the
// token, in the order they came, then the one held with part of a head,
// then the one held with nothing; neither of the agent's.
TEST_F(ConnectionCap, NewcomersCloseTheConnectionWithTheLeastClaimOldestFirstAndNeverTheAgents) {
  // Silent connections are let in at once, as they are once the system has
  // held them for a while, and are held at the door for the whole test.
  start(6, ServerLimits{.first_head = 10min, .deferred_accept = 0s});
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
  for (Connection* least : {&slow_body, &in_line, &slow_head, &silent}) {
    newcomers.emplace_back(port_);
    EXPECT_TRUE(least->closed_by_peer());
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

// At a cap held by the agent's connections alone, none of them is closed:
// a newcomer without the token, whether it has sent a head or nothing, is
// closed at once, and the agent's own newcomers get in past the cap.
TEST_F(ConnectionCap, AtACapHeldByTheAgentItsNewcomersGetInAndNoOtherDoes) {
  // A silent newcomer comes out of the system's hold after a second.
  start(2, ServerLimits{.deferred_accept = 1s});
  Connection idle = idle_one();
  Connection busy(port_);
  const PageRequest call = busy_one(busy);

  Connection with_a_head(port_);
  ASSERT_TRUE(with_a_head.send(not_found()));
  EXPECT_TRUE(with_a_head.closed_by_peer());
  Connection silent(port_);
  EXPECT_TRUE(silent.closed_by_peer());

  constexpr int kPastTheCap = 8;
  std::vector<Connection> more;
  std::vector<PageRequest> calls;
  for (int i = 0; i < kPastTheCap; ++i) {
    more.emplace_back(port_);
    calls.push_back(busy_one(more.back()));
  }
  answered(idle);
  answer(busy, call);
  for (int i = 0; i < kPastTheCap; ++i) answer(more[i], calls[i]);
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

// A newly accepted connection is not closed for room while it has its time
// to send its first head, and an older one without the token is a
// candidate while its refusal waits for its client to read it, and while
// it lingers after a refusal that ends it. Neither its write nor its linger
// runs out meanwhile: the newcomer gets in by closing it, never the agent's
// new connection; and the next newcomer still finds room.
TEST_F(ConnectionCap, ANewcomerIsNeverClosedUnansweredWhileAnOlderCandidateWaitsForItsRefusalToBeReadOrLingers) {
  struct Case {
    const char* stage;
    std::function<std::unique_ptr<RawClient>()> enter;
  };
  const Case cases[] = {
      {"stalled in the write of its refusal",
       [this]() -> std::unique_ptr<RawClient> {
         auto client = std::make_unique<NeverReads>(port_, not_found(), 20'000);
         EXPECT_TRUE(client->stalled());
         return client;
       }},
      {"lingering after a refusal that ends it",
       [this]() -> std::unique_ptr<RawClient> { return std::make_unique<Lingers>(port_, not_found(true)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // The agent's connection below is let in before it sends anything.
    start(2, ServerLimits{.write = 10min, .stalled_write = 10min, .first_head = 10min, .deferred_accept = 0s});
    std::unique_ptr<RawClient> older = c.enter();
    ASSERT_TRUE(older->connected());
    Connection agent(port_);  // accepted; its head comes later

    Connection newcomer(port_);
    ASSERT_TRUE(newcomer.send(not_found()));
    auto reply = newcomer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_TRUE(older->ended());
    answered(agent);
    Connection next(port_);
    answered(next);
    EXPECT_TRUE(newcomer.closed_by_peer());
    stop(handle_);
  }
}

// Closing for room is at once, whatever the connection is doing: one whose
// body bytes are already in (the body's read parses them and goes on by
// itself, with nothing pending on its socket) does not read on until its
// body's time is up. A close that would take its time must stop neither
// the next close nor the next accept: a row of them, each let into the
// budget just as it is chosen, makes room for a row of newcomers at once.
TEST_F(ConnectionCap, AConnectionWithItsBodyBytesInIsClosedAtOnceAndTheNextNewcomerStillFindsRoom) {
  constexpr int kWithBodies = 6;
  start(kWithBodies, ServerLimits{.body = 10min});
  // Each fits the budget alone: the first reads its body, the rest wait in
  // line in the order they came, each with a body byte behind its head.
  constexpr std::size_t kDeclared = kBudget * 5 / 8;
  const std::string full = request("POST", "/mcp", no_token(), padded_ping(kDeclared));
  const std::string head_and_a_byte = full.substr(0, full.size() - kDeclared + 1);
  std::vector<Connection> with_bodies;
  for (int i = 0; i < kWithBodies; ++i) {
    with_bodies.emplace_back(port_);
    ASSERT_TRUE(with_bodies.back().send(head_and_a_byte));
    ASSERT_TRUE(eventually([&] { return budget_->held() == kDeclared && budget_->waiting() == std::size_t(i); }));
  }

  // All knock at once.
  std::vector<Connection> newcomers;
  for (int i = 0; i < kWithBodies; ++i) {
    newcomers.emplace_back(port_);
    ASSERT_TRUE(newcomers.back().send(request("POST", "/mcp", good_headers(port_), UNVERSIONED_PING)));
  }
  for (Connection& newcomer : newcomers) {
    auto reply = newcomer.read();
    ASSERT_TRUE(reply) << "a newcomer found no room";
    EXPECT_EQ(reply->body, PONG);
  }
  for (Connection& c : with_bodies) EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return budget_->held() == 0 && budget_->waiting() == 0; }));
}

// A newcomer that has shown a whole head without the token never takes
// the place of one held at the door with part of a head, which may be the
// agent's: it is closed at once, and the held one is served once its head
// is whole.
TEST_F(ConnectionCap, ANewcomerWithoutTheTokenNeverTakesThePlaceOfOneHeldForItsHead) {
  start(2, ServerLimits{.first_head = 10min});
  Connection agent = idle_one();
  // Accepted with the first bytes of its head; the rest comes later.
  const std::string ping = request("POST", "/mcp", good_headers(port_), UNVERSIONED_PING);
  Connection second_agent(port_);
  ASSERT_TRUE(second_agent.send(std::string_view(ping).substr(0, 10)));
  Connection refused(port_);
  ASSERT_TRUE(refused.send(not_found()));
  EXPECT_TRUE(refused.closed_by_peer());
  ASSERT_TRUE(second_agent.send(std::string_view(ping).substr(10)));
  auto pong = second_agent.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, PONG);
  answered(agent);
}

// The agent's new connections, each request sent that long after its
// connect: at once, a moment or a second after.
void ping_after(std::uint16_t port, const Headers& headers,
                const std::vector<std::chrono::milliseconds>& delays = {0ms, 1ms, 1000ms}) {
  for (const auto head_after : delays) {
    SCOPED_TRACE("request " + std::to_string(head_after.count()) + " ms after the connect");
    Connection c(port);
    std::this_thread::sleep_for(head_after);
    ASSERT_TRUE(c.send(request("POST", "/mcp", headers, UNVERSIONED_PING)));
    auto reply = c.read();
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(reply->body, PONG);
  }
}

// A newcomer that has sent a byte of a head never takes the place of one
// held with nothing sent, which an agent's connection let in before its
// request is: it is closed at once, and the held one is served when its
// request comes. (Were the newcomer taken first, the one that has sent
// nothing would close it: either way the byte gives way.)
TEST_F(ConnectionCap, ANewcomerWithAByteNeverTakesThePlaceOfOneHeldWithNothing) {
  start(2, ServerLimits{.first_head = 10min, .deferred_accept = 1s});
  Connection agent = idle_one();
  Connection silent(port_);
  std::this_thread::sleep_for(1500ms);  // the system lets it in after its hold
  Connection a_byte(port_);
  ASSERT_TRUE(a_byte.send("P"));
  EXPECT_TRUE(a_byte.closed_by_peer());
  answered(silent);
  answered(agent);
}

// Clients that send nothing or one byte of a head, reopened as soon as they
// are closed, many times the cap: were the connections let in to wait for
// their heads, the listen queue would drain a cap per that wait, and the
// agent's new connection would wait behind all of it. It is answered,
// also when it sends its request a second after its connect.
TEST_F(ConnectionCap, TheAgentsNewConnectionPassesACrowdThatSendsNothingOrAByte) {
  constexpr std::size_t kCap = 2;
  constexpr int kCrowd = 400;
  const struct {
    const char* crowd;
    testing::Attack attack;
  } cases[] = {{"sending nothing", {}}, {"sending a byte", {.opening = "P"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("a crowd ") + c.crowd);
    start(kCap, ServerLimits{.first_head = 1s});
    testing::Crowd crowd(port_, kCrowd, c.attack);
    // The server has closed some: the crowd's connections reach it.
    ASSERT_TRUE(eventually([&] { return crowd.reopened() >= 4 * kCap; }));
    ping_after(port_, good_headers(port_));
    stop(handle_);
  }
}

// Past what the system holds back, connections are let in by SYN cookie at
// once, before their request, and the agent's is held at the door until
// its request comes. A churn of silent connections that keeps the door
// full takes the oldest places first: the agent's request a moment after
// its connect is read. Beside a crowd that sends a byte, many times the
// cap, whose connections give way first, it is read a second after.
TEST_F(ConnectionCap, PastTheSystemsBacklogTheAgentsConnectionIsHeldUntilItsRequest) {
  constexpr int kBacklog = 16;
  testing::OwnNetwork network(kBacklog);
  if (network.refused()) GTEST_SKIP() << *network.refused();
  const struct {
    const char* crowd;
    std::size_t cap;
    int churn;  // silent connections, each closed and opened anew 0.2 s after its connect
    int bytes;  // connections that send a byte, each reopened as soon as it is closed
    std::vector<std::chrono::milliseconds> delays;
  } cases[] = {
      {"a churn that keeps the door full", 64, 8 * kBacklog, 0, {0ms, 1ms}},
      {"a churn within the cap and a crowd that sends a byte", 256, 3 * kBacklog, 400, {0ms, 1ms, 1000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crowd);
    start(c.cap);
    const std::uint64_t cookies = testing::OwnNetwork::syncookies_sent();
    testing::Crowd churn(port_, c.churn, testing::Attack{.life = 200ms});
    std::optional<testing::Crowd> bytes;
    if (c.bytes) bytes.emplace(port_, c.bytes, testing::Attack{.opening = "P"});
    // The churn is past the system's backlog, and the crowd fills the cap.
    ASSERT_TRUE(eventually([&] {
      return testing::OwnNetwork::syncookies_sent() >= cookies + 4 * kBacklog &&
             (!bytes || bytes->reopened() >= 4 * c.cap);
    }));
    ping_after(port_, good_headers(port_), c.delays);
    stop(handle_);
  }
}

// The door tells the agent by its whole head, read without taking it:
// a head of nearly the largest size at once, one in a few pieces, and one
// in more pieces than the door looks at, which is read as any client's and
// is the agent's once read.
TEST_F(ConnectionCap, TheAgentsHeadIsToldWhateverItsSizeAndPieces) {
  const struct {
    const char* head;
    std::size_t pad;
    int pieces;
  } cases[] = {{"of nearly the largest size, at once", 60 * 1024, 1},
               {"in three pieces", 0, 3},
               {"of nearly the largest size, in ten pieces", 60 * 1024, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("a head ") + c.head);
    // Let in before its head, and held for it as long as the test takes.
    start(2, ServerLimits{.first_head = 10min, .deferred_accept = 0s});
    Headers headers = good_headers(port_);
    if (c.pad) headers.emplace_back("X-Pad", std::string(c.pad, 'p'));
    const std::string ping = request("POST", "/mcp", headers, UNVERSIONED_PING);
    Connection agent(port_);
    const std::size_t piece = ping.size() / c.pieces + 1;
    for (std::size_t at = 0; at < ping.size(); at += piece) {
      ASSERT_TRUE(agent.send(std::string_view(ping).substr(at, piece)));
      std::this_thread::sleep_for(20ms);
    }
    auto reply = agent.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, PONG);
    stop(handle_);
  }
}

// A write that makes no progress for a while ends the connection of a
// client without the token. The agent's own answers are never cut: neither
// by that time nor for room, however long it leaves them unread.
TEST_F(ConnectionCap, AStalledWriteEndsAClientWithoutTheTokenButNeverCutsTheAgentsAnswers) {
  start(2, ServerLimits{.write = 10min, .stalled_write = 300ms});
  {
    NeverReads without_token(port_, not_found(), 20'000);
    ASSERT_TRUE(without_token.stalled());
    EXPECT_TRUE(without_token.ended());
  }

  constexpr int kPings = 20'000;
  NeverReads agent(port_, request("POST", "/mcp", good_headers(port_), UNVERSIONED_PING), kPings);
  ASSERT_TRUE(agent.stalled());
  Connection other_agent = idle_one();
  // The cap is reached with the agent's connections alone: a newcomer
  // without the token is not let in.
  Connection refused(port_);
  ASSERT_TRUE(refused.send(not_found()));
  std::this_thread::sleep_for(1s);  // longer than a write of a client without the token may stall
  EXPECT_FALSE(refused.read(300ms));
  EXPECT_EQ(agent.read_answers("HTTP/1.1 200 OK\r\n"), kPings);
  answered(other_agent);
}

// Below the cap a connection costs nobody anything: one whose first
// request comes long after its connect, past the system's hold and its
// time at the door, is answered as it was when it waited on a lane. (The
// limits are shortened: a request 6 s after the connect is past the
// system's 3 s and the door's 2 s, one 30 s after fifteen times the door's.)
TEST_F(ConnectionCap, BelowTheCapAClientWhoseFirstRequestComesLateIsAnswered) {
  const struct {
    const char* late;
    std::chrono::seconds deferred_accept;
    std::chrono::milliseconds first_head;
    std::chrono::milliseconds wait;
  } cases[] = {{"past the system's hold and the time at the door", 1s, 200ms, 1600ms},
               {"fifteen times the time at the door", 0s, 100ms, 1500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late);
    start(8, ServerLimits{.idle = 10min, .first_head = c.first_head, .deferred_accept = c.deferred_accept});
    Connection late(port_);
    std::this_thread::sleep_for(c.wait);
    answered(late);
    answered(late);  // and it is kept alive after
    stop(handle_);
  }
}

// Past its time at the door, a quiet connection gives way at the cap to
// any newcomer, even one that has shown a head without the token (within
// it, such a newcomer is closed instead: see
// ANewcomerWithoutTheTokenNeverTakesThePlaceOfOneHeldForItsHead).
TEST_F(ConnectionCap, AtTheCapAQuietConnectionPastItsTimeGivesWayToAnyNewcomer) {
  start(2, ServerLimits{.idle = 10min, .first_head = 300ms, .deferred_accept = 0s});
  Connection agent = idle_one();
  Connection quiet(port_);
  std::this_thread::sleep_for(600ms);
  Connection newcomer(port_);
  ASSERT_TRUE(newcomer.send(not_found()));
  auto reply = newcomer.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_TRUE(quiet.closed_by_peer());
  answered(agent);
}

// Of the connections held with nothing, a newcomer that has sent nothing
// takes the place of the oldest held less than a moment: a flood turns
// those over, and a crowd whose byte comes a moment after its connect looks
// like them, while the agent's connection waiting for its request has
// outlived both. (Oldest first among all, the waiting one would go.) Those
// held longer keep their places up to a quarter of the door: past it, the
// oldest of them goes first.
TEST_F(ConnectionCap, ASilentNewcomerTakesThePlaceOfOneHeldLessThanAMomentFirst) {
  const struct {
    const char* door;
    std::size_t settled;  // held with nothing for longer than a moment
    std::size_t young;    // held with nothing for less
    std::size_t goes;     // of all those, oldest first
  } cases[] = {
      {"one settled beside four young", 1, 4, 1},
      {"two settled beside two young, past a quarter", 2, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.door);
    // A moment: 200 ms. The agent's idle connection takes one place.
    start(1 + c.settled + c.young, ServerLimits{.idle = 10min, .first_head = 3200ms, .deferred_accept = 0s});
    Connection agent = idle_one();
    std::vector<Connection> held;
    for (std::size_t i = 0; i < c.settled; ++i) held.emplace_back(port_);
    std::this_thread::sleep_for(600ms);
    for (std::size_t i = 0; i < c.young; ++i) held.emplace_back(port_);
    Connection newcomer(port_);
    EXPECT_TRUE(held[c.goes].closed_by_peer());
    for (std::size_t i = 0; i < held.size(); ++i)
      if (i != c.goes) answered(held[i]);
    answered(agent);
    stop(handle_);
  }
}

// An urgent byte ends every look at what came before it, and what follows
// it is never looked at: a head with one inside is read on a lane as any
// client's, the byte in its place, and answered.
TEST_F(ConnectionCap, AHeadWithAnUrgentByteInsideIsAnswered) {
  start(8);
  Headers headers = good_headers(port_);
  headers.emplace_back("X-Note", "urgent");
  const std::string ping = request("POST", "/mcp", headers, UNVERSIONED_PING);
  const std::size_t urgent = ping.find("urgent") + 3;
  RawClient client(port_, false);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(std::string_view(ping).substr(0, urgent)));
  ASSERT_TRUE(client.send_urgent(ping[urgent]));
  ASSERT_TRUE(client.send(std::string_view(ping).substr(urgent + 1)));
  const std::string reply = client.read_until(PONG);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_NE(reply.find(PONG), std::string::npos) << reply;
}

// A head that is whole when its time at the door comes is read, however
// busy the door is with a crowd that sends a line every 2 ms: its time
// ends with a last look at it. Its last bytes come just before.
TEST_F(ConnectionCap, AHeadWholeJustBeforeItsTimeAtABusyDoorIsRead) {
  constexpr std::chrono::milliseconds kTime{800};
  start(512, ServerLimits{.header = kTime, .first_head = kTime, .deferred_accept = 0s});
  std::string lines;
  for (int i = 0; i < 4000; ++i) lines += "abcdefghij\r\n";
  testing::Crowd crowd(port_, 200,
                       testing::Attack{.opening = "GET /x HTTP/1.1\r\n", .trickle = lines, .trickle_bytes = 12,
                                       .trickle_every = 2ms});
  const std::string ping = request("POST", "/mcp", good_headers(port_), UNVERSIONED_PING);
  const std::size_t head = ping.find("\r\n\r\n") + 4;
  for (const auto before : {60ms, 20ms, 5ms}) {
    SCOPED_TRACE(std::to_string(before.count()) + " ms before its time");
    Connection agent(port_);
    ASSERT_TRUE(agent.send(std::string_view(ping).substr(0, head - 10)));
    std::this_thread::sleep_for(kTime - before);
    ASSERT_TRUE(agent.send(std::string_view(ping).substr(head - 10)));
    auto reply = agent.read();
    ASSERT_TRUE(reply) << "closed unanswered";
    EXPECT_EQ(reply->body, PONG);
  }
}

// A crowd above the cap whose clients each send part of a valid head and
// then a byte every 5 ms: each byte costs the door a look at that byte, on
// the door's own strand, and the agent's new connections are let in past
// it, also when the request comes a moment after the connect.
TEST_F(ConnectionCap, TheAgentsNewConnectionPassesACrowdThatDribblesItsHeads) {
  constexpr std::size_t kCap = 64;
  start(kCap);
  const std::string partial = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  testing::Crowd crowd(port_, 300,
                       testing::Attack{.opening = partial, .trickle = std::string(60'000, 'x'), .trickle_bytes = 1,
                                       .trickle_every = 5ms});
  ASSERT_TRUE(eventually([&] { return crowd.reopened() >= 2 * kCap; }));
  ping_after(port_, good_headers(port_), {0ms, 0ms, 1ms, 1ms, 0ms});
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
