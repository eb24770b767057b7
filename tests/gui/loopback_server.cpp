#include "loopback_server.hpp"

#include "gui_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace selka::gui_test {

namespace {

// Codes not listed here still get a reason phrase, "Status", so the status line stays well formed.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// The lambda takes unsigned char so that std::tolower never receives a negative value.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so port_ and listen_fd_ are set before accept_loop runs.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // The 200 ms poll timeout bounds how long the acceptor takes to see this flag.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // The acceptor is already joined, so no new connection thread can be added while these join.
  std::lock_guard lock(threads_m_);
  for (auto& t : connections_) t.join();
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(threads_m_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// One request per connection ("Connection: close"), enough for a browser.
void LoopbackServer::serve(int fd) {
  // Only bounds a client that never sends its request.
  timeval tv{kPatience.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[65536];
  std::size_t header_end = std::string::npos;
  // Any bytes after the blank line are the start of the body.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  std::size_t line_end = data.find("\r\n");
  std::string line = data.substr(0, line_end);
  // For "POST /report HTTP/1.1", sp1=4 and sp2=12, so target = substr(5, 7) = "/report".
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  // A line with a single space has sp1 equal to sp2 and is dropped without a response.
  if (sp1 == std::string::npos || sp2 == sp1) return;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  std::size_t pos = line_end + 2;
  while (pos < header_end) {
    std::size_t eol = data.find("\r\n", pos);
    std::string header = data.substr(pos, eol - pos);
    std::size_t colon = header.find(':');
    // Names are compared in lowercase, and a later Content-Length overrides an earlier one.
    if (colon != std::string::npos && lower(header.substr(0, colon)) == "content-length")
      length = std::stoul(header.substr(colon + 1));
    pos = eol + 2;
  }
  req.body = data.substr(header_end + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  // The request is recorded only after the handler returns, but before the response is sent.
  HttpResponse res = handler_(req);
  {
    std::lock_guard lock(m_);
    requests_.push_back(req);
  }
  cv_.notify_all();
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
                    "\r\nContent-Type: " + res.content_type + "\r\nContent-Length: " + std::to_string(res.body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + res.body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::optional<HttpRequest> LoopbackServer::take(const std::function<bool(const HttpRequest&)>& match,
                                                std::chrono::milliseconds patience) {
  std::unique_lock lock(m_);
  std::optional<HttpRequest> found;
  // The predicate runs before any wait, so an already recorded match returns at once. On timeout,
  // found stays empty.
  cv_.wait_for(lock, patience, [&] {
    auto it = std::find_if(requests_.begin(), requests_.end(), match);
    if (it == requests_.end()) return false;
    found = *it;
    requests_.erase(it);
    return true;
  });
  return found;
}

// Unlike take, counting leaves the matched requests recorded.
std::size_t LoopbackServer::count(const std::function<bool(const HttpRequest&)>& match) const {
  std::lock_guard lock(m_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), match));
}

}  // namespace selka::gui_test
