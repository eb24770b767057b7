/*
 * Binds TCP sockets on loopback addresses, with port 0 letting the kernel choose. The chosen port
 * is read back with getsockname, and the socket either keeps listening or closes at once, leaving
 * a port that refuses connections.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace selka::testing {

sockaddr_in loopback(std::uint16_t port, const char* ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The port is found by binding and then closing, so another process may take it before the test
// uses it.
std::uint16_t free_port() { return LoopbackPort::closed("127.0.0.1"); }

LoopbackPort::LoopbackPort(const char* ip, std::uint16_t port, bool listen, int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port, ip);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd_, backlog) != 0)) {
    // Closed before throwing, because the destructor never runs for a constructor that throws.
    release();
    throw std::runtime_error("cannot bind " + std::string(ip) + ":" + std::to_string(port));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (!listen) release();
}

LoopbackPort::LoopbackPort(LoopbackPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}

void LoopbackPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace selka::testing
