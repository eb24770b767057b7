// TCP sockets on loopback addresses for tests: a port that was free a moment
// ago, a port held the way another program would hold it, and a listener or
// a refused port on any 127.x address.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace selka::testing {

sockaddr_in loopback(std::uint16_t port, const char* ip = "127.0.0.1");

// A port that was free a moment ago.
std::uint16_t free_port();

// A TCP socket bound to a loopback address: listening (accepts connections)
// or closed (bound, then released, so connections are refused at once).
class LoopbackPort {
 public:
  static LoopbackPort listening(const char* ip = "127.0.0.1", int backlog = 16) { return {ip, 0, true, backlog}; }
  static std::uint16_t closed(const char* ip = "127.0.0.2") { return LoopbackPort(ip, 0, false, 0).port(); }
  // A listener on the given port, as another program would hold it; throws
  // when the port is taken.
  static LoopbackPort holding(std::uint16_t port) { return {"127.0.0.1", port, true, 4}; }
  LoopbackPort(LoopbackPort&& o) noexcept;
  LoopbackPort& operator=(LoopbackPort&&) = delete;
  ~LoopbackPort() { release(); }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void release();

 private:
  LoopbackPort(const char* ip, std::uint16_t port, bool listen, int backlog);
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A plain listener holding a port, as another program would.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : port_(LoopbackPort::holding(port)) {}
  void release() { port_.release(); }

 private:
  LoopbackPort port_;
};

}  // namespace selka::testing
