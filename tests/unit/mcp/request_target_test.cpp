// Request targets in absolute form ("POST http://127.0.0.1:PORT/mcp"), which
// an HTTP/1.1 server must take as well as the origin form, and request
// bodies that carry a NUL byte; over real sockets.
#include <gtest/gtest.h>

#include "bridge_app.hpp"
#include "mcp/endpoint.hpp"

namespace selka::mcp {
namespace {

using namespace testing;
using namespace std::string_literals;

class RequestTarget : public BridgeApp {
 protected:
  void SetUp() override {
    BridgeApp::SetUp();
    port_ = start_server();
  }
  std::string with_port(std::string text) const {
    if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(port_));
    return text;
  }
  std::uint16_t port_ = 0;
};

// Only the path of an absolute target is routed. The authority in the target
// is not looked at: the Host header is what the gate judges, so a target
// naming another host reaches the route its path names, and a Host header
// the gate refuses is refused whatever the target says.
TEST_F(RequestTarget, AbsoluteFormIsRoutedByItsPath) {
  struct Case {
    std::string method, target;
    std::string host;  // the Host header
    int status;
    std::string body;  // empty: not compared
  };
  const std::string local_only = std::string(LOCAL_CLIENTS_ONLY);
  const std::vector<Case> cases = {
      {"POST", "http://127.0.0.1:{port}/mcp", "127.0.0.1:{port}", 200, std::string(PONG)},
      {"POST", "HTTP://127.0.0.1:{port}/mcp", "127.0.0.1:{port}", 200, std::string(PONG)},
      {"POST", "http://localhost:{port}/mcp?session=1", "127.0.0.1:{port}", 200, std::string(PONG)},
      {"POST", "http://evil.example/mcp", "127.0.0.1:{port}", 200, std::string(PONG)},
      {"POST", "http://127.0.0.1:{port}/mcp", "evil.example:{port}", 403, local_only},
      {"GET", "http://127.0.0.1:{port}/mcp", "127.0.0.1:{port}", 405, ""},
      {"POST", "http://127.0.0.1:{port}", "127.0.0.1:{port}", 404, "not found"},
      {"POST", "http://127.0.0.1:{port}/", "127.0.0.1:{port}", 404, "not found"},
      {"POST", "http://127.0.0.1:{port}/MCP", "127.0.0.1:{port}", 404, "not found"},
      {"POST", "http://127.0.0.1:{port}/sse", "127.0.0.1:{port}", 404, "not found"},
      // A path that merely looks like an address stays a path.
      {"POST", "/http://127.0.0.1:{port}/mcp", "127.0.0.1:{port}", 404, "not found"},
  };
  for (const Case& c : cases) {
    const std::string target = with_port(c.target);
    Headers headers = good_headers(port_);
    headers[0] = {"Host", with_port(c.host)};
    auto reply = roundtrip(port_, request(c.method, target, headers, c.method == "POST" ? PING : ""));
    ASSERT_TRUE(reply) << c.method << " " << target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << target;
    if (!c.body.empty()) { EXPECT_EQ(reply->body, c.body) << c.method << " " << target; }
  }
  EXPECT_EQ(page_.received(), 0u);
}

TEST_F(RequestTarget, BodyWithANulAndMoreTextIsNotOneJsonValue) {
  const std::string body = std::string(PING) + "\0{\"id\":2,\"method\":\"ping\"}"s;
  auto reply = roundtrip(port_, request("POST", "/mcp", good_headers(port_), body));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "request body is not one well-formed JSON value: trailing characters at line 1 column 41");
}

}  // namespace
}  // namespace selka::mcp
