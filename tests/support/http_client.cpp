/*
 * Speaks HTTP/1.1 over a plain TCP socket to loopback. Received bytes are buffered in pending_,
 * and read() parses one reply off its front, so several replies on one connection are read in
 * order. fill() and closed_by_peer() share the same poll-then-recv step, each bounded by one
 * deadline per call.
 */
#include "http_client.hpp"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace selka::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Connection::Connection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  // A failed connect is recorded rather than thrown; callers check connected() before sending.
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, a send to a closed peer fails with an error instead of raising SIGPIPE. A
    // partial send loops on the remaining bytes.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpReply> Connection::read(std::chrono::milliseconds timeout) {
  // A single deadline covers both the head and the body, so a slowly arriving reply cannot extend
  // the limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  HttpReply reply;
  std::string_view head(pending_.data(), head_end);
  std::size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // The code sits at offsets 9 to 11, after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::stoi(std::string(status_line.substr(9, 3)));
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t colon = line.find(':');
    std::string value(line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(' '));
    // Names are lower-cased so that has("content-length") matches any spelling; a repeated header
    // keeps its last value.
    reply.headers[lower(std::string(line.substr(0, colon)))] = value;
  }
  // Without Content-Length the body counts as empty. With a head ending at 100 and
  // "Content-Length: 5", the body starts at 104 and pending_ must reach 109 bytes.
  std::size_t length = reply.has("content-length") ? std::stoul(reply.headers["content-length"]) : 0;
  std::size_t body_start = head_end + 4;
  while (pending_.size() < body_start + length)
    if (!fill(deadline)) return std::nullopt;
  reply.body = pending_.substr(body_start, length);
  // Only this reply is consumed; bytes of a following reply stay buffered for the next read().
  pending_.erase(0, body_start + length);
  return reply;
}

bool Connection::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A recv of 0 is an orderly close, and an error also counts as closed. Data that arrives
    // before that is kept for read().
    if (n <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string request(std::string_view method, std::string_view path, const Headers& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // POST always carries a length, even "Content-Length: 0"; other methods with an empty body get
  // none.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::optional<HttpReply> roundtrip(std::uint16_t port, const std::string& raw) {
  Connection c(port);
  if (!c.connected() || !c.send(raw)) return std::nullopt;
  return c.read();
}

}  // namespace selka::testing
