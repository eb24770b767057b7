// A blocking HTTP/1.1 client on raw sockets, so that requests go out exactly
// as written (header case, blanks, odd bytes) and replies are read as sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback.hpp"
#include "patience.hpp"

namespace selka::testing {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.contains(name); }
};

// One connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), pending_(std::move(o.pending_)) {}

  bool connected() const { return connected_; }
  bool send(std::string_view bytes);
  // One reply; nothing when the peer closed first or the time ran out.
  std::optional<HttpReply> read(std::chrono::milliseconds timeout = kPatience);
  // Whether the peer closes the connection within the time.
  bool closed_by_peer(std::chrono::milliseconds timeout = kPatience);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request exactly as given, with Content-Length added when there is a body.
std::string request(std::string_view method, std::string_view path, const Headers& headers,
                    std::string_view body = {});

// One request on a fresh connection and its reply.
std::optional<HttpReply> roundtrip(std::uint16_t port, const std::string& raw);

}  // namespace selka::testing
