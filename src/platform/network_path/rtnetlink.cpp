// The network path from rtnetlink: one socket hears the kernel's link and
// route announcements, another asks for the whole tables after each burst,
// so the path is always computed from the tables as they stand.
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/network_path/network_path.hpp"
#include "util/atomic_file.hpp"

namespace selka::platform::network_path {

namespace {

struct Link {
  std::string name;
  unsigned flags = 0;
  unsigned short arphrd = 0;
};

struct DefaultRoute {
  int ifindex = 0;
  std::uint32_t metric = 0;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_route_socket(unsigned groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one dump request and hands every answer message to `each`. False
// when the kernel's answer could not be read whole.
template <class Body, class Each>
bool dump(int fd, std::uint16_t type, const Body& body, Each each) {
  thread_local std::uint32_t seq = 0;
  struct {
    nlmsghdr header;
    Body body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++seq;
  request.body = body;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return false;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      each(h);
    }
  }
}

InterfaceType type_of(const Link& link) {
  if (link.arphrd == ARPHRD_LOOPBACK) return InterfaceType::Loopback;
  const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / link.name;
  std::error_code ec;
  if (std::filesystem::exists(sys / "wireless", ec) || std::filesystem::exists(sys / "phy80211", ec))
    return InterfaceType::Wifi;
  std::istringstream uevent(util::read_file(sys / "uevent").value_or(std::string()));
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wlan") return InterfaceType::Wifi;
    if (line == "DEVTYPE=wwan") return InterfaceType::Cellular;
  }
  if (link.arphrd == ARPHRD_ETHER) return InterfaceType::WiredEthernet;
  return InterfaceType::Other;
}

std::optional<Path> read_path(int fd) {
  std::map<int, Link> links;
  ifinfomsg link_request{};
  link_request.ifi_family = AF_UNSPEC;
  bool ok = dump(fd, RTM_GETLINK, link_request, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    Link link;
    link.flags = info->ifi_flags;
    link.arphrd = info->ifi_type;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == IFLA_IFNAME) link.name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
    links[info->ifi_index] = std::move(link);
  });
  if (!ok) return std::nullopt;

  std::vector<DefaultRoute> routes;
  for (unsigned char family : {AF_INET, AF_INET6}) {
    rtmsg route_request{};
    route_request.rtm_family = family;
    ok = dump(fd, RTM_GETROUTE, route_request, [&](nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
      if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
      std::uint32_t table = rt->rtm_table;
      std::uint32_t metric = 0;
      std::vector<int> oifs;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof table);
        else if (a->rta_type == RTA_PRIORITY) std::memcpy(&metric, RTA_DATA(a), sizeof metric);
        else if (a->rta_type == RTA_OIF) {
          int oif = 0;
          std::memcpy(&oif, RTA_DATA(a), sizeof oif);
          oifs.push_back(oif);
        } else if (a->rta_type == RTA_MULTIPATH) {
          int nlen = static_cast<int>(RTA_PAYLOAD(a));
          for (auto* nh = static_cast<rtnexthop*>(RTA_DATA(a)); RTNH_OK(nh, nlen);
               nlen -= static_cast<int>(NLMSG_ALIGN(nh->rtnh_len)), nh = RTNH_NEXT(nh))
            oifs.push_back(nh->rtnh_ifindex);
        }
      }
      if (table != RT_TABLE_MAIN) return;
      for (int oif : oifs) routes.push_back({oif, metric});
    });
    if (!ok) return std::nullopt;
  }

  std::stable_sort(routes.begin(), routes.end(),
                   [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
  Path path;
  for (const DefaultRoute& r : routes) {
    auto it = links.find(r.ifindex);
    if (it == links.end()) continue;
    const Link& link = it->second;
    if ((link.flags & IFF_UP) == 0 || (link.flags & IFF_RUNNING) == 0) continue;
    Interface iface{link.name, type_of(link)};
    if (std::ranges::find(path.interfaces, iface) == path.interfaces.end()) path.interfaces.push_back(std::move(iface));
  }
  path.status = path.interfaces.empty() ? PathStatus::Unsatisfied : PathStatus::Satisfied;
  return path;
}

class RtnetlinkMonitor final : public PathMonitor {
 public:
  bool start(PathHandler handler) override {
    if (started_.exchange(true)) return false;
    int events = open_route_socket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
    if (events < 0) return false;
    int queries = open_route_socket(0);
    if (queries < 0) {
      ::close(events);
      return false;
    }
    // Runs for the life of the process, like the system's own monitor. A
    // thread that cannot start means no paths, as a monitor that cannot be
    // made.
    try {
      std::thread([events, queries, handler = std::move(handler)] {
        pthread_setname_np(pthread_self(), "selka-netpath");
        Fd event_fd(events), query_fd(queries);
        std::optional<Path> last;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
          if (auto path = read_path(query_fd.get()); path && path != last) {
            last = path;
            handler(*path);
          }
          // Wait for the next announcement, then take the rest of the burst.
          ssize_t n = ::recv(event_fd.get(), buffer.data(), buffer.size(), 0);
          if (n < 0 && errno != EINTR && errno != ENOBUFS) return;
          while (::recv(event_fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      ::close(events);
      ::close(queries);
      return false;
    }
    return true;
  }

 private:
  std::atomic<bool> started_{false};
};

}  // namespace

std::shared_ptr<PathMonitor> make_rtnetlink_monitor() { return std::make_shared<RtnetlinkMonitor>(); }

}  // namespace selka::platform::network_path
