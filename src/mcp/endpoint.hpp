// What agents see of the bridge: the gate, the JSON-RPC handling of POST
// /mcp, the status probe GET /status, and the replies' builders. Replies are
// compact JSON with every object's keys in ascending byte order. Included
// by the server's sources only (Asio).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "mcp/state.hpp"

namespace selka::mcp {

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json";

inline constexpr std::string_view BAD_TOKEN = "bad or missing bearer token";
inline constexpr std::string_view LOCAL_CLIENTS_ONLY = "this endpoint only serves local clients";

inline constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t INTERNAL_ERROR = -32603;

// The largest request body, and how deeply its JSON may nest.
inline constexpr std::size_t MAX_BODY_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t MAX_BODY_DEPTH = 128;

// The three request headers the endpoint examines, each the first value of
// its name as the client wrote it (after the colon and leading blanks, up to
// the line's end: trailing blanks belong to the value); absent when the
// request has none. Nothing else of a request is looked at.
struct RequestHeaders {
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> host;
};

struct HttpResponse {
  unsigned status = 200;
  std::string_view content_type;  // empty: no Content-Type header
  std::string body;
  bool operator==(const HttpResponse&) const = default;
};

HttpResponse plain_text(unsigned status, std::string body);

// The token an Authorization value presents: what follows exactly
// "Bearer " in a value of visible ASCII and tabs; else the empty text.
std::string presented_token(std::optional<std::string_view> authorization);

// Equal lengths, then every byte compared without stopping early, so the
// time taken does not tell how much of a guess was right. An empty
// expected token matches nothing.
bool token_matches(std::string_view presented, std::string_view expected);

// Token, then Origin, then Host; nothing when the request may go on.
std::optional<HttpResponse> refuse_unless_local_and_authorized(const RequestHeaders& headers, const Context& context);

// The server's own rules for a POST body, before any JSON-RPC handling: a
// JSON media type (415), at most MAX_BODY_BYTES (413), one well-formed JSON
// value nested at most MAX_BODY_DEPTH deep (400). The first two can be
// decided from the header alone. read_body gives the value with each
// object's keys sorted (a repeated key keeps its last value).
bool is_json_media_type(std::string_view content_type);
std::optional<HttpResponse> refuse_media_type(std::optional<std::string_view> content_type);
std::optional<HttpResponse> refuse_body_size(std::uint64_t size);
std::expected<json::Sorted, HttpResponse> read_body(std::optional<std::string_view> content_type,
                                                    std::string_view body);

// The path of a request target, without its query. HTTP/1.1 servers must
// take the absolute form ("http://127.0.0.1:PORT/mcp") as well as the origin
// form ("/mcp"); of an absolute target only the path counts. Its authority
// is not looked at: the gate judges the Host header, whatever the target
// names, so a target naming another host is routed by its path alone.
std::string_view target_path(std::string_view target);

// The two endpoints.
enum class Route { Mcp, Status };

// A refusal that the head alone decides, before any body is read, with the
// method its path takes for a 405 (the Allow header).
struct HeadRefusal {
  HttpResponse response;
  std::string_view allow;
  bool operator==(const HeadRefusal&) const = default;
};

// Where a request goes by its method (as the client wrote it), its target
// and its Content-Type: 405 for another method on a known path, 404 for any
// other path, 415 for a POST /mcp of another media type.
std::expected<Route, HeadRefusal> route_request(std::string_view method, std::string_view target,
                                                std::optional<std::string_view> content_type);

// POST /mcp with its body already read.
boost::asio::awaitable<HttpResponse> handle(std::shared_ptr<const Context> context, RequestHeaders headers,
                                            json::Sorted body);
// GET /status.
boost::asio::awaitable<HttpResponse> handle_status(std::shared_ptr<const Context> context, RequestHeaders headers);

// The body rules, then handle: the whole road of a POST /mcp once its bytes
// are in.
boost::asio::awaitable<HttpResponse> answer_post(std::shared_ptr<const Context> context, RequestHeaders headers,
                                                 std::optional<std::string_view> content_type, std::string body);

// The result of "ping" or "initialize"; nothing for any other method.
std::optional<json::Sorted> meta_result(std::string_view method);
json::Sorted rpc_error(json::Sorted id, std::int64_t code, std::string message);
json::Sorted unknown_tool(std::string_view name);
json::Sorted tool_content(BridgeAnswer answer);

}  // namespace selka::mcp
