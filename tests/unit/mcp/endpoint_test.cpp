// The endpoint over real sockets: the gate, the body rules, the JSON-RPC
// replies byte for byte, routes and connections.
#include <gtest/gtest.h>

#include "bridge_app.hpp"
#include "json/record.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/tools.hpp"

namespace selka::mcp {
namespace {

using namespace testing;

class Endpoint : public BridgeApp {
 protected:
  // Every test gets its own running server.
  void SetUp() override {
    BridgeApp::SetUp();
    port_ = start_server();
    // The Host value a local client sends, for tests that write their own headers.
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  std::string port_text() const { return std::to_string(port_); }

  std::uint16_t port_ = 0;
  std::string host_;
};

struct GateCase {
  std::string name;
  Headers headers;  // "{port}" in a value stands for the server's port
  int status;
  std::string body;
};

TEST_F(Endpoint, GateTable) {
  const std::string bearer = "Bearer " + std::string(TOKEN);
  const std::string ct = "application/json";
  const std::string refused_token = std::string(BAD_TOKEN);
  const std::string local_only = std::string(LOCAL_CLIENTS_ONLY);
  const std::vector<GateCase> cases = {
      {"admitted", {{"Host", "127.0.0.1:{port}"}, {"Authorization", bearer}}, 200, std::string(PONG)},
      {"localhost host", {{"Host", "localhost:{port}"}, {"Authorization", bearer}}, 200, std::string(PONG)},
      {"no host", {{"Authorization", bearer}}, 200, std::string(PONG)},
      {"header names in any case", {{"HOST", "127.0.0.1:{port}"}, {"aUtHoRiZaTiOn", bearer}}, 200, std::string(PONG)},
      {"first of two tokens counts", {{"Authorization", bearer}, {"Authorization", "Bearer x"}}, 200, std::string(PONG)},
      {"non-ASCII host is admitted", {{"Host", "h\xC3\xA9st:{port}"}, {"Authorization", bearer}}, 200, std::string(PONG)},
      {"no token", {{"Host", "127.0.0.1:{port}"}}, 401, refused_token},
      {"lower-case bearer", {{"Authorization", "bearer " + std::string(TOKEN)}}, 401, refused_token},
      {"two spaces", {{"Authorization", "Bearer  " + std::string(TOKEN)}}, 401, refused_token},
      {"trailing space", {{"Authorization", bearer + " "}}, 401, refused_token},
      {"trailing tab", {{"Authorization", bearer + "\t"}}, 401, refused_token},
      {"tab after Bearer", {{"Authorization", "Bearer\t" + std::string(TOKEN)}}, 401, refused_token},
      {"one character short", {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, 401, refused_token},
      {"one character long", {{"Authorization", bearer + "0"}}, 401, refused_token},
      {"last character wrong", {{"Authorization", bearer.substr(0, bearer.size() - 1) + "e"}}, 401, refused_token},
      {"byte above 0x7E", {{"Authorization", bearer + "\xE9"}}, 401, refused_token},
      {"another scheme", {{"Authorization", "Basic " + std::string(TOKEN)}}, 401, refused_token},
      {"wrong token with Origin", {{"Authorization", "Bearer nope"}, {"Origin", "http://evil.example"}}, 401,
       refused_token},
      {"empty Origin", {{"Authorization", bearer}, {"Origin", ""}}, 403, local_only},
      {"Origin null", {{"Authorization", bearer}, {"Origin", "null"}}, 403, local_only},
      {"Origin of the loopback", {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:{port}"}}, 403, local_only},
      {"host without port", {{"Host", "localhost"}, {"Authorization", bearer}}, 403, local_only},
      {"host in capitals", {{"Host", "LOCALHOST:{port}"}, {"Authorization", bearer}}, 403, local_only},
      {"wrong port", {{"Host", "127.0.0.1:1"}, {"Authorization", bearer}}, 403, local_only},
      {"IPv6 loopback", {{"Host", "[::1]:{port}"}, {"Authorization", bearer}}, 403, local_only},
      {"foreign name", {{"Host", "evil.example:{port}"}, {"Authorization", bearer}}, 403, local_only},
      {"empty host", {{"Host", ""}, {"Authorization", bearer}}, 403, local_only},
  };
  for (const GateCase& c : cases) {
    Headers headers;
    // value is a copy made by the structured binding, so replacing its first "{port}" leaves the
    // table unchanged.
    for (auto [name, value] : c.headers) {
      if (auto at = value.find("{port}"); at != std::string::npos) value.replace(at, 6, port_text());
      headers.emplace_back(name, value);
    }
    // Every case sends a JSON media type, so the body rules pass and only the gate decides.
    headers.emplace_back("Content-Type", ct);
    auto reply = roundtrip(port_, request("POST", "/mcp", headers, PING));
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    // No refusal carries a WWW-Authenticate header.
    EXPECT_FALSE(reply->has("www-authenticate")) << c.name;
    // The status probe passes the same gate; only refusals are compared,
    // an admitted probe would wait for the page.
    if (c.status != 200) {
      // The probe is sent with the same headers, so a refusal must come out the same for GET
      // /status.
      auto probe = roundtrip(port_, request("GET", "/status", headers));
      ASSERT_TRUE(probe) << c.name;
      EXPECT_EQ(probe->status, c.status) << c.name;
    }
  }
  // PING is answered by the server alone; no request reached the page.
  EXPECT_EQ(page_.received(), 0u);
}

TEST_F(Endpoint, BodyRulesComeBeforeTheGate) {
  // Without any token, bad JSON gets 400 and a missing media type gets 415, not 401: both are
  // checked before the gate.
  const Headers no_token = {{"Host", host_}, {"Content-Type", "application/json"}};
  auto not_json = roundtrip(port_, request("POST", "/mcp", no_token, "{nope"));
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400);
  EXPECT_EQ(not_json->headers["content-type"], "text/plain; charset=utf-8");

  auto no_type = roundtrip(port_, request("POST", "/mcp", {{"Host", host_}}, PING));
  ASSERT_TRUE(no_type);
  EXPECT_EQ(no_type->status, 415);
}

struct BodyCase {
  std::string name;
  std::string content_type;
  std::string body;
  int status;
};

TEST_F(Endpoint, BodyTable) {
  // 100000 opening brackets, far past MAX_BODY_DEPTH.
  std::string deep(100000, '[');
  const std::vector<BodyCase> cases = {
      {"2 MiB exactly", "application/json", padded_ping(2097152), 200},
      {"one byte more", "application/json", padded_ping(2097153), 413},
      {"charset parameter", "application/json; charset=utf-8", std::string(PING), 200},
      {"type in capitals", "Application/JSON", std::string(PING), 200},
      {"+json suffix", "application/vnd.api+json", std::string(PING), 200},
      {"plain text", "text/plain", std::string(PING), 415},
      {"form", "application/x-www-form-urlencoded", std::string(PING), 415},
      {"trailing garbage", "application/json", std::string(PING) + " x", 400},
      {"two values", "application/json", std::string(PING) + std::string(PING), 400},
      {"invalid UTF-8", "application/json", "{\"method\":\"ping\",\"x\":\"\xC3\x28\"}", 400},
      {"empty", "application/json", "", 400},
      {"deep nesting", "application/json", deep, 400},
      {"nesting within the limit", "application/json",
       std::string(MAX_BODY_DEPTH - 1, '[') + std::string(MAX_BODY_DEPTH - 1, ']'), 200},
  };
  for (const BodyCase& c : cases) {
    auto reply = roundtrip(port_, request("POST", "/mcp", {{"Host", host_}, {"Authorization", "Bearer " + std::string(TOKEN)},
                                                         {"Content-Type", c.content_type}},
                                         c.body));
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
    // Every refusal is plain text.
    if (c.status != 200) { EXPECT_EQ(reply->headers["content-type"], "text/plain; charset=utf-8") << c.name; }
  }
  // The server is still there after the deep body.
  auto after = post(port_, PING);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, PONG);
}

TEST_F(Endpoint, ChunkedBodiesFollowTheSameRules) {
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + std::string(TOKEN) +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  Connection c(port_);
  // The chunk sizes are hex: 5 bytes of {"id" and 0x13 = 19 bytes of :1,"method":"ping"}, joined
  // into one ping.
  ASSERT_TRUE(c.send(head + "5\r\n{\"id\"\r\n13\r\n:1,\"method\":\"ping\"}\r\n0\r\n\r\n"));
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, PONG);

  Connection big(port_);
  // Three chunks of 1 MiB make 3 MiB. Each chunk is under the limit, but the sum is over 2 MiB, so
  // the reply is 413.
  std::string chunk(1024 * 1024, ' ');
  char size[32];
  // 1048576 prints as the size line "100000".
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  std::string raw = head;
  for (int i = 0; i < 3; ++i) raw += size + chunk + "\r\n";
  ASSERT_TRUE(big.send(raw));
  auto too_large = big.read();
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
}

struct RpcCase {
  std::string name;
  std::string body;
  int status;
  std::string reply;
};

TEST_F(Endpoint, JsonRpcRepliesByteForByte) {
  const std::string init_result =
      R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"selka","version":"2.0.16"}})";
  // Any JSON id is echoed, with object keys sorted, and a missing id becomes null. "jsonrpc":"2.0"
  // is always added. initialize answers with the server's own protocol version whatever the client
  // asks. Methods match case-sensitively. A batch or a method that is not a string gets
  // method-not-found with an empty name. A notification (no id or a null id) gets 202 with no
  // body. The same method with a real id gets method-not-found. A repeated key keeps its last
  // value.
  const std::vector<RpcCase> cases = {
      {"id 0", R"({"id":0,"method":"ping"})", 200, R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {"id -1", R"({"id":-1,"method":"ping"})", 200, R"({"id":-1,"jsonrpc":"2.0","result":{}})"},
      {"id 1.5", R"({"id":1.5,"method":"ping"})", 200, R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {"id text", R"({"id":"x","method":"ping"})", 200, R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      {"id object", R"({"id":{"b":1,"a":[true]},"method":"ping"})", 200,
       R"({"id":{"a":[true],"b":1},"jsonrpc":"2.0","result":{}})"},
      {"id empty object", R"({"id":{},"method":"ping"})", 200, R"({"id":{},"jsonrpc":"2.0","result":{}})"},
      {"id null", R"({"id":null,"method":"ping"})", 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"no id", R"({"method":"ping"})", 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"initialize", R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       200, R"({"id":3,"jsonrpc":"2.0","result":)" + init_result + "}"},
      {"Initialize", R"({"id":3,"method":"Initialize"})", 200,
       R"({"error":{"code":-32601,"message":"method not found: Initialize"},"id":3,"jsonrpc":"2.0"})"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200,
       R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})"},
      {"method not a text", R"({"id":2,"method":5})", 200,
       R"({"error":{"code":-32601,"message":"method not found: "},"id":2,"jsonrpc":"2.0"})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"notification with id null", R"({"jsonrpc":"2.0","id":null,"method":"notifications/cancelled"})", 202, ""},
      {"notification with an id", R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})", 200,
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":7,"jsonrpc":"2.0"})"},
      {"repeated key keeps the last", R"({"id":1,"id":2,"method":"ping"})", 200,
       R"({"id":2,"jsonrpc":"2.0","result":{}})"},
  };
  for (const RpcCase& c : cases) {
    auto reply = post(port_, c.body);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.reply) << c.name;
    if (c.status == 200) { EXPECT_EQ(reply->headers["content-type"], "application/json") << c.name; }
    if (c.status == 202) { EXPECT_FALSE(reply->has("content-type")) << c.name; }
  }
}

TEST_F(Endpoint, ToolsListAndUnknownTools) {
  // The cursor is ignored. All TOOL_COUNT tools are listed in table order, and the first entry
  // equals tool_list_entry.
  auto list = post(port_, R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_TRUE(list);
  auto value = json::parse(list->body);
  ASSERT_TRUE(value);
  const auto& tools = value->at("result").at("tools");
  ASSERT_EQ(tools.size(), TOOL_COUNT);
  for (std::size_t i = 0; i < TOOL_COUNT; ++i) EXPECT_EQ(tools[i].at("name"), TOOLS[i].name);
  EXPECT_EQ(json::write_compact(json::to_sorted(tools[0])), json::write_compact(tool_list_entry(TOOLS[0])));

  std::string names;
  for (const ToolSpec& t : TOOLS) names += (names.empty() ? "" : ", ") + std::string(t.name);
  const std::string expected_text = "Selka has no tool called . Available tools: " + names;
  // A missing params, an array params and a non-text name all get a tool result for the unknown
  // name "", not a JSON-RPC error.
  for (std::string body : {R"({"id":1,"method":"tools/call"})", R"({"id":1,"method":"tools/call","params":[1]})",
                           R"({"id":1,"method":"tools/call","params":{"name":7}})"}) {
    auto reply = post(port_, body);
    ASSERT_TRUE(reply);
    json::Sorted expected = {{"id", 1}, {"jsonrpc", "2.0"}, {"result", unknown_tool("")}};
    EXPECT_EQ(reply->body, json::write_compact(expected)) << body;
    EXPECT_NE(reply->body.find(expected_text), std::string::npos);
    // The names are joined by ", " in table order, from get_my_status to delete_contact.
    EXPECT_TRUE(names.starts_with("get_my_status, ") && names.ends_with(", delete_contact"));
  }
  // Tool names match case-sensitively.
  auto named = post(port_, R"({"id":1,"method":"tools/call","params":{"name":"Get_My_Status"}})");
  ASSERT_TRUE(named);
  EXPECT_NE(named->body.find("Selka has no tool called Get_My_Status. Available tools: get_my_status"),
            std::string::npos);
  // None of these reached the page.
  EXPECT_EQ(page_.received(), 0u);
}

// The head alone decides the route, or the refusal a request gets before
// its body is read: the method on a known path, the path of the target
// (origin or absolute form, its query and its authority not looked at),
// and for POST /mcp the media type.
TEST(RouteRequest, MethodPathAndMediaType) {
  struct Case {
    std::string_view method, target;
    std::optional<std::string_view> content_type;
    std::optional<Route> route;  // nothing: refused
    unsigned status = 0;
    std::string_view allow;
  };
  const std::optional<std::string_view> json = "application/json";
  // The path must match exactly; a query or the authority of an absolute target is ignored,
  // whatever its host or scheme case. Methods match case-sensitively. A wrong method gets 405 with
  // Allow naming the one method, and it is checked before the media type. GET /status needs no
  // media type. An unknown path gets 404 and an empty Allow.
  const Case cases[] = {
      {"POST", "/mcp", json, Route::Mcp},
      {"POST", "/mcp?session=1", "application/json; charset=utf-8", Route::Mcp},
      {"POST", "http://127.0.0.1:8080/mcp", json, Route::Mcp},
      {"POST", "HTTPS://evil.example/mcp", json, Route::Mcp},
      {"GET", "/status", std::nullopt, Route::Status},
      {"GET", "/status?x", "text/html", Route::Status},
      {"GET", "/mcp", json, std::nullopt, 405, "POST"},
      {"post", "/mcp", json, std::nullopt, 405, "POST"},
      {"OPTIONS", "/mcp", json, std::nullopt, 405, "POST"},
      {"POST", "/status", json, std::nullopt, 405, "GET"},
      {"POST", "/mcp", std::nullopt, std::nullopt, 415},
      {"POST", "/mcp", "text/plain", std::nullopt, 415},
      {"GET", "/mcp", std::nullopt, std::nullopt, 405, "POST"},  // the method before the media type
      {"POST", "/", json, std::nullopt, 404},
      {"POST", "http://127.0.0.1:8080", json, std::nullopt, 404},
      {"POST", "/MCP", json, std::nullopt, 404},
      {"POST", "/mcp/", json, std::nullopt, 404},
      {"POST", "/http://127.0.0.1/mcp", json, std::nullopt, 404},
      {"GET", "/sse", std::nullopt, std::nullopt, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const auto got = route_request(c.method, c.target, c.content_type);
    if (c.route) {
      // On an unexpected refusal the status is printed.
      ASSERT_TRUE(got.has_value()) << got.error().response.status;
      EXPECT_EQ(*got, *c.route);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().response.status, c.status);
      EXPECT_EQ(got.error().allow, c.allow);
    }
  }
}

TEST_F(Endpoint, OtherRoutesGetTheServersOwnAnswersWithoutCors) {
  struct Route {
    std::string method, path;
    int status;
    std::string allow;
  };
  const std::vector<Route> routes = {
      {"GET", "/mcp", 405, "POST"},     {"OPTIONS", "/mcp", 405, "POST"}, {"DELETE", "/mcp", 405, "POST"},
      {"POST", "/status", 405, "GET"},  {"PUT", "/status", 405, "GET"},   {"GET", "/", 404, ""},
      {"GET", "/mcp/", 404, ""},        {"POST", "/MCP", 404, ""},        {"GET", "/sse", 404, ""},
  };
  for (const Route& r : routes) {
    Headers headers = good_headers(port_);
    // An Origin is sent so a CORS answer would show; no reply may carry an access-control- header.
    headers.emplace_back("Origin", "https://evil.example");
    Connection c(port_);
    // Only POST carries the PING body.
    ASSERT_TRUE(c.send(request(r.method, r.path, headers, r.method == "POST" ? PING : "")));
    auto reply = c.read();
    ASSERT_TRUE(reply) << r.method << " " << r.path;
    EXPECT_EQ(reply->status, r.status) << r.method << " " << r.path;
    if (!r.allow.empty()) { EXPECT_EQ(reply->headers["allow"], r.allow); }
    for (const auto& [name, value] : reply->headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
  }
}

TEST_F(Endpoint, KeepAliveServesManyRequestsOnOneConnection) {
  Connection c(port_);
  // Twenty requests in turn on one connection, each answered before the next is sent.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.send(request("POST", "/mcp", good_headers(port_), PING)));
    auto reply = c.read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, PONG);
  }
  // Pipelined: two requests in one write, two replies in order.
  std::string two = request("POST", "/mcp", good_headers(port_), R"({"id":"a","method":"ping"})") +
                    request("POST", "/mcp", good_headers(port_), R"({"id":"b","method":"ping"})");
  ASSERT_TRUE(c.send(two));
  EXPECT_EQ(c.read()->body, R"({"id":"a","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(c.read()->body, R"({"id":"b","jsonrpc":"2.0","result":{}})");
  // A client that asks for the end gets it.
  Headers closing = good_headers(port_);
  closing.emplace_back("Connection", "close");
  ASSERT_TRUE(c.send(request("POST", "/mcp", closing, PING)));
  auto last = c.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->headers["connection"], "close");
  // After Connection: close the reply says so, and the server closes the socket.
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Endpoint, ExpectContinueIsAnswered) {
  Connection c(port_);
  Headers headers = good_headers(port_);
  headers.emplace_back("Expect", "100-continue");
  std::string raw = request("POST", "/mcp", headers, PING);
  // The head up to and including the blank line (+4 covers "\r\n\r\n"), sent alone so the server
  // must answer 100 before the body comes.
  std::string head = raw.substr(0, raw.find("\r\n\r\n") + 4);
  ASSERT_TRUE(c.send(head));
  auto go_on = c.read();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(c.send(PING));
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, PONG);
}

// ---- reply builders ---------------------------------------------------------

TEST(ToolContent, PageAnswersAsText) {
  struct Case {
    json::Value result;
    bool is_error;
    std::string expected;
  };
  json::Value ba = json::Value::object();
  ba["b"] = 1;
  ba["a"] = json::Value::array({1, "x"});
  // A text result becomes the text itself, and any other value becomes JSON: null as "null", 42 as
  // "42", objects pretty-printed with sorted keys. isError appears only when it is true.
  const std::vector<Case> cases = {
      {"done", false, R"({"content":[{"text":"done","type":"text"}]})"},
      {42, false, R"({"content":[{"text":"42","type":"text"}]})"},
      {nullptr, false, R"({"content":[{"text":"null","type":"text"}]})"},
      {ba, false, R"({"content":[{"text":"{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": 1\n}","type":"text"}]})"},
      {json::Value::object(), true, R"({"content":[{"text":"{}","type":"text"}],"isError":true})"},
      {"declined", true, R"({"content":[{"text":"declined","type":"text"}],"isError":true})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::write_compact(tool_content(BridgeAnswer{c.result, c.is_error})), c.expected);
}

TEST(BearerToken, PresentedTokenAndComparison) {
  // Only what follows "Bearer " counts. "Bearer" with no space gives an empty token. A tab inside
  // the token is kept, but a \x01 byte makes the whole token empty.
  EXPECT_EQ(presented_token("Bearer abc"), "abc");
  EXPECT_EQ(presented_token("Bearer "), "");
  EXPECT_EQ(presented_token("Bearer"), "");
  EXPECT_EQ(presented_token(std::nullopt), "");
  EXPECT_EQ(presented_token("Bearer a\tb"), "a\tb");
  EXPECT_EQ(presented_token("Bearer a\x01"), "");
  // A match needs the same length and the same bytes. Two empty strings do not match, so an empty
  // token is never accepted.
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  EXPECT_FALSE(token_matches("", ""));
}

}  // namespace
}  // namespace selka::mcp
