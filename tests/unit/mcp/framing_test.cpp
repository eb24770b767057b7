// How requests reach the server over a connection: a request cut into two
// writes anywhere in its head (or in its body), and many requests in one
// stream, are answered as if each had come whole and alone, in the order
// sent.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "bridge_app.hpp"
#include "mcp/endpoint.hpp"

namespace selka::mcp {
namespace {

using namespace testing;

// Whether every connection the server on `port` holds has read all that
// reached it, as /proc/net/tcp shows the receive queues of this network's
// sockets; nothing when that table cannot be read. Bytes written on a
// loopback connection are in the peer's queue once the write returns.
std::optional<bool> server_read_everything(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);  // the column names
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (!local.ends_with(local_port) || state == "0A") continue;  // another socket, or the listener
    const std::string unread = queues.substr(queues.find(':') + 1);
    if (std::stoul(unread, nullptr, 16) != 0) return false;
  }
  return true;
}

class Framing : public BridgeApp {
 protected:
  void SetUp() override {
    BridgeApp::SetUp();
    port_ = start_server();
  }

  // Sends `first`, lets the server take it in, then sends `rest`.
  void send_in_two(Connection& c, std::string_view first, std::string_view rest) {
    ASSERT_TRUE(c.send(first));
    std::optional<bool> read;
    // Each cut waits here: a fine pace keeps the many cuts quick.
    ASSERT_TRUE(selka::testing::eventually(
        [&] {
          read = server_read_everything(port_);
          return !read || *read;
        },
        selka::testing::kPatience, 20us))
        << "the server did not read";
    if (!read) std::this_thread::sleep_for(2ms);  // no table: most cuts still reach the server apart
    ASSERT_TRUE(c.send(rest));
  }

  std::string chunked(const Headers& headers, std::string_view body, std::size_t chunk) const {
    std::string raw = "POST /mcp HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    raw += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const std::string_view piece = body.substr(at, chunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      raw += size;
      raw += piece;
      raw += "\r\n";
    }
    return raw + "0\r\n\r\n";
  }

  std::string ping_with_id(int id) const {
    return request("POST", "/mcp", good_headers(port_), R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})");
  }

  std::uint16_t port_ = 0;
};

TEST_F(Framing, ARequestCutAtAnyByteOfItsHeadIsAnsweredAsIfWhole) {
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string body;
  };
  const Headers no_token = {{"Host", "127.0.0.1:" + std::to_string(port_)}};
  const std::vector<Case> cases = {
      {"ping with a length", request("POST", "/mcp", good_headers(port_), PING), 200, std::string(PONG)},
      {"ping in chunks", chunked(good_headers(port_), PING, 16), 200, std::string(PONG)},
      {"status probe without the token", request("GET", "/status", no_token), 401, std::string(BAD_TOKEN)},
  };
  for (const Case& c : cases) {
    // Every byte of the head, and the body's first, middle and last.
    const std::size_t head = c.raw.find("\r\n\r\n") + 4;
    std::set<std::size_t> cuts;
    for (std::size_t cut = 1; cut <= head && cut < c.raw.size(); ++cut) cuts.insert(cut);
    if (c.raw.size() > head + 1) cuts.insert({head + 1, (head + c.raw.size()) / 2, c.raw.size() - 1});
    // One kept-alive connection per case, a request for every cut. A new
    // connection's first head is looked at where it lies until it is
    // whole, and read only then: a request whole at first puts the
    // connection where the cuts are read as they come.
    Connection connection(port_);
    ASSERT_TRUE(connection.send(ping_with_id(0)));
    ASSERT_TRUE(connection.read());
    for (std::size_t cut : cuts) {
      send_in_two(connection, std::string_view(c.raw).substr(0, cut), std::string_view(c.raw).substr(cut));
      auto reply = connection.read();
      ASSERT_TRUE(reply) << c.name << ", cut after byte " << cut;
      ASSERT_EQ(reply->status, c.status) << c.name << ", cut after byte " << cut << ": " << reply->body;
      ASSERT_EQ(reply->body, c.body) << c.name << ", cut after byte " << cut;
    }
  }
}

// The requests of one stream, of several kinds, answered one after another;
// the stream is written whole or in pieces of any size.
TEST_F(Framing, PipelinedRequestsAreAnsweredInOrder) {
  const Headers no_token = {{"Host", "127.0.0.1:" + std::to_string(port_)}};
  std::string stream;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    if (i % 11 == 5) {
      stream += request("GET", "/status", no_token);
      expected.push_back(std::string(BAD_TOKEN));
    } else if (i % 7 == 3) {
      stream += chunked(good_headers(port_), R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})", 5);
      expected.push_back(R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{}})");
    } else {
      stream += ping_with_id(i);
      expected.push_back(R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{}})");
    }
  }
  struct Case {
    std::string name;
    std::size_t largest_piece;  // 0: the whole stream in one write
  };
  for (const Case& c : std::vector<Case>{{"one write", 0}, {"pieces of up to 3 bytes", 3}, {"pieces of up to 700 bytes", 700}}) {
    Connection connection(port_);
    // Written from another thread: the replies come back while it writes.
    auto writer = std::async(std::launch::async, [&] {
      if (c.largest_piece == 0) return connection.send(stream);
      std::mt19937 random(7);
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, c.largest_piece)(random);
        if (!connection.send(std::string_view(stream).substr(at, n))) return false;
        at += n;
      }
      return true;
    });
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto reply = connection.read();
      ASSERT_TRUE(reply) << c.name << ", reply " << i;
      ASSERT_EQ(reply->body, expected[i]) << c.name << ", reply " << i;
    }
    EXPECT_TRUE(writer.get()) << c.name;
  }
}

}  // namespace
}  // namespace selka::mcp
