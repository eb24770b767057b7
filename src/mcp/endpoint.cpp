/*
 * Answers the bridge's HTTP requests. route_request picks an endpoint from the method and path
 * before any body is read, and read_body checks the media type and size and parses the body.
 * handle and handle_status answer only after refuse_unless_local_and_authorized lets the request
 * through. handle reads a JSON-RPC envelope: notifications get 202 with no body, ping and
 * initialize get fixed results, tools/list gets the catalogue written once, and tools/call goes to
 * dispatch with its answer wrapped as text content.
 */
#include "mcp/endpoint.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "config/configuration.hpp"
#include "json/record.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tools.hpp"
#include "util/ascii.hpp"

namespace selka::mcp {

namespace {

namespace asio = boost::asio;

constexpr std::string_view NOTIFICATION_PREFIX = "notifications/";
constexpr std::string_view STATUS_TOOL = "get_my_status";

HttpResponse json_reply(std::string body) { return {200, APPLICATION_JSON, std::move(body)}; }

// Bytes 0x20 to 0x7E and tabs: what a header value must be for the gate to
// read it at all.
bool is_header_text(std::string_view value) {
  // A tab passes; any other control byte, DEL or byte above 0x7E (read unsigned) fails the value,
  // and an empty value passes.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// {"id":…,"jsonrpc":"2.0","result":…} around a result already written.
std::string result_envelope(const json::Sorted& id, std::string_view result_json) {
  // The id is written as JSON, so a string id keeps its quotes: id "a" with result {} gives
  // {"id":"a","jsonrpc":"2.0","result":{}}.
  std::string out = "{\"id\":";
  out += json::write_compact(id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  out += result_json;
  out += '}';
  return out;
}

// The catalogue never changes, so its listing is written once.
const std::string& tool_list_result() {
  // The lambda runs on the first call only; every later call gets the same string.
  static const std::string text = [] {
    json::Sorted result = json::Sorted::object();
    result["tools"] = tool_list();
    return json::write_compact(result);
  }();
  return text;
}

const std::string& app_version() {
  static const std::string version = config::shipped_inputs().version;
  return version;
}

// Moves the member out, leaving a moved-from value in `object`; a body that is not an object
// yields `absent` for every key, so handle answers it as method not found with a null id.
json::Sorted take_member(json::Sorted& object, std::string_view key, json::Sorted absent) {
  if (!object.is_object()) return absent;
  auto it = object.find(key);
  if (it == object.end()) return absent;
  return std::move(*it);
}

// A non-string value reads as empty, so a numeric method or tool name is treated as unknown.
std::string text_of(const json::Sorted& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A page answer as an agent reads it: a string as its characters, anything
// else as indented JSON.
std::string answer_text(const json::Value& result, bool pretty) {
  // A string goes out as its bare characters, without JSON quotes.
  if (result.is_string()) return result.get<std::string>();
  json::Sorted sorted = json::to_sorted(result);
  return pretty ? json::write_pretty(sorted) : json::write_compact(sorted);
}

}  // namespace

HttpResponse plain_text(unsigned status, std::string body) { return {status, TEXT_PLAIN, std::move(body)}; }

std::string presented_token(std::optional<std::string_view> authorization) {
  constexpr std::string_view scheme = "Bearer ";
  // The scheme is matched case-sensitively with exactly one space, and the rest is not trimmed:
  // "Bearer abc" gives "abc", "bearer abc" gives "", and "" never matches a non-empty token.
  if (!authorization || !is_header_text(*authorization) || !authorization->starts_with(scheme)) return {};
  return std::string(authorization->substr(scheme.size()));
}

bool token_matches(std::string_view presented, std::string_view expected) {
  // Lengths are compared first; sodium_memcmp then compares the bytes in time that does not depend
  // on where they differ. An empty expected token matches nothing, so every request is refused.
  if (expected.empty() || presented.size() != expected.size()) return false;
  return sodium_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

std::optional<HttpResponse> refuse_unless_local_and_authorized(const RequestHeaders& headers, const Context& context) {
  // The token is checked before Origin and Host, so a wrong token gets 401 even from a browser.
  if (!token_matches(presented_token(headers.authorization), context.token))
    return plain_text(401, std::string(BAD_TOKEN));
  // Browsers send Origin with every cross-site POST; local agents do not.
  if (headers.origin) return plain_text(403, std::string(LOCAL_CLIENTS_ONLY));
  if (headers.host && is_header_text(*headers.host)) {
    const std::string port = std::to_string(context.port);
    const std::string_view host = *headers.host;
    const bool loopback = (host.starts_with("127.0.0.1:") && host.substr(10) == port) ||
                          (host.starts_with("localhost:") && host.substr(10) == port);
    if (!loopback) return plain_text(403, std::string(LOCAL_CLIENTS_ONLY));
  }
  return std::nullopt;
}

bool is_json_media_type(std::string_view content_type) {
  // Parameters after ';' are dropped, then blanks are trimmed and the rest lowercased:
  // "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and passes.
  std::string mime = util::to_ascii_lower(trim_blanks(content_type.substr(0, content_type.find(';'))));
  const std::size_t slash = mime.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(mime).substr(0, slash);
  const std::string_view subtype = std::string_view(mime).substr(slash + 1);
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

std::optional<HttpResponse> refuse_media_type(std::optional<std::string_view> content_type) {
  // A request with no Content-Type is refused too.
  if (content_type && is_json_media_type(*content_type)) return std::nullopt;
  return plain_text(415, "expected a JSON request body (Content-Type: application/json)");
}

std::optional<HttpResponse> refuse_body_size(std::uint64_t size) {
  // A body of exactly MAX_BODY_BYTES is accepted.
  if (size <= MAX_BODY_BYTES) return std::nullopt;
  return plain_text(413, fmt::format("request body is larger than {} bytes", MAX_BODY_BYTES));
}

std::expected<json::Sorted, HttpResponse> read_body(std::optional<std::string_view> content_type,
                                                    std::string_view body) {
  // The order decides the answer: a wrong media type gives 415 even for an oversized body, and
  // size is checked before any parsing.
  if (auto refusal = refuse_media_type(content_type)) return std::unexpected(std::move(*refusal));
  if (auto refusal = refuse_body_size(body.size())) return std::unexpected(std::move(*refusal));
  auto parsed = json::parse(body, json::ParseLimits{.max_depth = MAX_BODY_DEPTH, .max_bytes = MAX_BODY_BYTES});
  if (!parsed)
    return std::unexpected(
        plain_text(400, "request body is not one well-formed JSON value: " + json::utf8_lossy(parsed.error())));
  return json::to_sorted(*parsed);
}

std::string_view target_path(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && util::iequals_ascii(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t path_start = target.find_first_of("/?#");
      target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
      // An empty path is the root.
      if (target.empty() || target.front() != '/') return "/";
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

std::expected<Route, HeadRefusal> route_request(std::string_view method, std::string_view target,
                                                std::optional<std::string_view> content_type) {
  struct Endpoint {
    std::string_view path, method;
    Route route;
  };
  // Paths match exactly, so "/mcp/" gets 404; the 405 refusal carries the one method its path
  // takes.
  static constexpr Endpoint endpoints[] = {{"/mcp", "POST", Route::Mcp}, {"/status", "GET", Route::Status}};
  const std::string_view path = target_path(target);
  for (const Endpoint& e : endpoints) {
    if (path != e.path) continue;
    if (method != e.method) return std::unexpected(HeadRefusal{plain_text(405, "method not allowed"), e.method});
    // Only /mcp has its media type checked here, from the head, before its body is read.
    if (e.route == Route::Mcp)
      if (auto refusal = refuse_media_type(content_type)) return std::unexpected(HeadRefusal{std::move(*refusal), {}});
    return e.route;
  }
  return std::unexpected(HeadRefusal{plain_text(404, "not found"), {}});
}

asio::awaitable<HttpResponse> handle(std::shared_ptr<const Context> context, RequestHeaders headers,
                                     json::Sorted body) {
  // The refusal comes before any member of the body is read.
  if (auto refusal = refuse_unless_local_and_authorized(headers, *context)) co_return std::move(*refusal);

  json::Sorted id = take_member(body, "id", nullptr);
  const std::string method = text_of(take_member(body, "method", nullptr));
  // Only a request without an id (or with a null one) counts as a notification; one with an id
  // falls through to method not found.
  if (id.is_null() && method.starts_with(NOTIFICATION_PREFIX)) co_return HttpResponse{202, {}, {}};

  if (method == "ping" || method == "initialize") {
    // meta_result gives a value for both of these names.
    if (auto result = meta_result(method)) co_return json_reply(result_envelope(id, json::write_compact(*result)));
    co_return json_reply(json::write_compact(rpc_error(std::move(id), INTERNAL_ERROR, "unreachable")));
  }
  if (method == "tools/list") co_return json_reply(result_envelope(id, tool_list_result()));
  if (method == "tools/call") {
    json::Sorted params = take_member(body, "params", nullptr);
    const std::string name = text_of(take_member(params, "name", nullptr));
    // Missing arguments become an empty object; an unknown tool is answered as a tool result
    // marked isError, not as a JSON-RPC error.
    json::Sorted arguments = take_member(params, "arguments", json::Sorted::object());
    json::Sorted result;
    if (const ToolSpec* tool = find_tool(name)) {
      result = tool_content(co_await dispatch(context, *tool, std::move(arguments)));
    } else {
      result = unknown_tool(name);
    }
    co_return json_reply(result_envelope(id, json::write_compact(result)));
  }
  co_return json_reply(
      json::write_compact(rpc_error(std::move(id), METHOD_NOT_FOUND, fmt::format("method not found: {}", method))));
}

asio::awaitable<HttpResponse> handle_status(std::shared_ptr<const Context> context, RequestHeaders headers) {
  if (auto refusal = refuse_unless_local_and_authorized(headers, *context)) co_return std::move(*refusal);
  const ToolSpec* tool = find_tool(STATUS_TOOL);
  if (!tool) co_return plain_text(500, "get_my_status is missing from the tool table");
  BridgeAnswer answer = co_await dispatch(context, *tool, json::Sorted::object());
  // A failed status answer becomes 503 with compact text; a successful one is the result itself as
  // JSON.
  if (answer.is_error) co_return plain_text(503, answer_text(answer.result, false));
  co_return json_reply(json::write_compact(json::to_sorted(answer.result)));
}

asio::awaitable<HttpResponse> answer_post(std::shared_ptr<const Context> context, RequestHeaders headers,
                                          std::optional<std::string_view> content_type, std::string body) {
  auto value = read_body(content_type, body);
  if (!value) co_return std::move(value.error());
  // Frees the raw bytes before the tool call is awaited, so they are not held while it runs.
  body = {};  // the parsed value is all that is needed from here on
  co_return co_await handle(std::move(context), headers, std::move(*value));
}

std::optional<json::Sorted> meta_result(std::string_view method) {
  if (method == "ping") return json::Sorted::object();
  if (method != "initialize") return std::nullopt;
  json::Sorted result = json::Sorted::object();
  // listChanged is false because the tool list never changes at run time.
  result["capabilities"]["tools"]["listChanged"] = false;
  result["protocolVersion"] = std::string(PROTOCOL_VERSION);
  result["serverInfo"] = json::Sorted{{"name", "selka"}, {"version", app_version()}};
  return result;
}

json::Sorted rpc_error(json::Sorted id, std::int64_t code, std::string message) {
  json::Sorted envelope = json::Sorted::object();
  envelope["error"] = json::Sorted{{"code", code}, {"message", std::move(message)}};
  // The id is whatever the request carried, or null if it had none.
  envelope["id"] = std::move(id);
  envelope["jsonrpc"] = "2.0";
  return envelope;
}

namespace {

json::Sorted text_result(std::string text, bool is_error) {
  json::Sorted item = json::Sorted::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  json::Sorted result = json::Sorted::object();
  result["content"] = json::Sorted::array({std::move(item)});
  // isError is only present when it is true; the content is always one text item.
  if (is_error) result["isError"] = true;
  return result;
}

}  // namespace

json::Sorted unknown_tool(std::string_view name) {
  std::string names;
  // Names are joined with ", " in TOOLS order.
  for (const ToolSpec& tool : TOOLS) {
    if (!names.empty()) names += ", ";
    names += tool.name;
  }
  return text_result(fmt::format("Selka has no tool called {}. Available tools: {}", name, names), true);
}

// Tool answers use the indented form, whereas handle_status writes error text compact.
json::Sorted tool_content(BridgeAnswer answer) { return text_result(answer_text(answer.result, true), answer.is_error); }

}  // namespace selka::mcp
