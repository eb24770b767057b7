// A network of the test's own: the calling thread moves into a new network
// namespace with its loopback up and the system's queue of connections
// that have not sent anything yet (net.core.somaxconn) as small as the
// test asks, and back when this goes. Sockets made meanwhile, by this
// thread or by threads and processes it starts, belong to that network;
// the threads that serve them may be anywhere. Needs root: without it (or
// where the system refuses a namespace) `refused()` says why.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace selka::mcp::testing {

class OwnNetwork {
 public:
  explicit OwnNetwork(int somaxconn) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      refused_ = "cannot open this thread's network namespace: " + std::string(std::strerror(errno));
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      refused_ = "a network namespace of the test's own needs root: " + std::string(std::strerror(errno));
      return;
    }
    moved_ = true;
    if (!loopback_up()) {
      refused_ = "cannot bring the namespace's loopback up: " + std::string(std::strerror(errno));
      return;
    }
    std::ofstream backlog("/proc/sys/net/core/somaxconn");
    backlog << somaxconn;
    backlog.close();
    if (!backlog) refused_ = "cannot set the namespace's net.core.somaxconn";
  }
  ~OwnNetwork() {
    if (moved_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  const std::optional<std::string>& refused() const { return refused_; }

  // Connections the system has let in by SYN cookie in this network, its
  // holding queue being full.
  static std::uint64_t syncookies_sent() {
    std::ifstream netstat("/proc/thread-self/net/netstat");
    std::string names, values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
      if (!names.starts_with("TcpExt:")) continue;
      std::istringstream n(names), v(values);
      std::string name, value;
      while (n >> name && v >> value)
        if (name == "SyncookiesSent") return std::stoull(value);
    }
    return 0;
  }

 private:
  static bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
  }

  int home_ = -1;
  bool moved_ = false;
  std::optional<std::string> refused_;
};

}  // namespace selka::mcp::testing
