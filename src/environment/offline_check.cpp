/*
 * Decides at start-up whether the main window's site is reachable and, if not, sends the page to
 * the offline page. The check resolves the page URL's host, then races non-blocking TCP connects
 * to the resolved addresses. Attempts are staggered by attempt_delay until the budget runs out.
 * Options live in a mutex-guarded global, and spawn_offline_check snapshots them before running.
 * The check runs on a detached thread unless run_inline is set. Only reachability is measured:
 * every socket closes when the check returns.
 */
#include "environment/offline_check.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/permissions.hpp"
#include "config/window_labels.hpp"
#include "util/url.hpp"

namespace selka::environment {
namespace {

using Clock = std::chrono::steady_clock;

// Guards g_options; both the setter and the snapshot take it.
std::mutex g_options_mutex;
OfflineCheckOptions g_options;

class Socket {
 public:
  // Owns one descriptor and closes it on destruction. Declaring the moves leaves it move-only, so
  // each descriptor is closed exactly once.
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

const sockaddr* as_sockaddr(const SocketAddress& a) { return reinterpret_cast<const sockaddr*>(a.bytes.data()); }

// Starts a non-blocking connection. Connected at once: `connected` is set.
// Pending: the socket. Failed at once: nothing.
std::optional<Socket> start_attempt(const SocketAddress& address, bool& connected) {
  connected = false;
  // The socket is non-blocking, so connect returns at once with EINPROGRESS. It is also
  // close-on-exec, so the descriptor does not leak into started programs.
  Socket s(::socket(as_sockaddr(address)->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::nullopt;
  int r;
  do {
    r = ::connect(s.get(), as_sockaddr(address), static_cast<socklen_t>(address.length));
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    connected = true;
    return s;
  }
  if (errno == EINPROGRESS) return s;
  return std::nullopt;
}

// Rounds up so a wait of, say, 0.4 ms polls for 1 ms instead of spinning with 0. It is capped at
// 60 s so the value fits poll's int.
int poll_timeout_ms(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60'000));
}

}  // namespace

std::optional<SocketAddress> SocketAddress::from_ip(std::string_view ip, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric flags stop any name lookup; only a literal address and port are accepted.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string host(ip), service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list) return std::nullopt;
  SocketAddress out;
  // Only the first result is used. An address larger than the buffer is not copied and yields
  // nothing.
  if (list->ai_addrlen <= out.bytes.size()) {
    std::memcpy(out.bytes.data(), list->ai_addr, list->ai_addrlen);
    out.length = static_cast<std::uint32_t>(list->ai_addrlen);
  }
  ::freeaddrinfo(list);
  if (out.length == 0) return std::nullopt;
  return out;
}

Result<std::vector<SocketAddress>> resolve_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return fail(::gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    SocketAddress a;
    // Entries that are empty or too big for the buffer are skipped, not treated as errors.
    if (ai->ai_addrlen == 0 || ai->ai_addrlen > a.bytes.size()) continue;
    std::memcpy(a.bytes.data(), ai->ai_addr, ai->ai_addrlen);
    a.length = static_cast<std::uint32_t>(ai->ai_addrlen);
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

std::optional<CheckTarget> offline_check_target(std::string_view url_text) {
  auto url = util::Url::parse(url_text);
  if (!url) return std::nullopt;
  auto host = url->host_for_resolver();
  if (!host || host->empty()) return std::nullopt;
  // A local page has nothing remote to check, so no target is returned.
  if (*url->host() == "localhost" || *url->host() == "127.0.0.1") return std::nullopt;
  return CheckTarget{*host, url->port().value_or(443)};
}

bool connect_any(const std::vector<SocketAddress>& addresses, const OfflineCheckOptions& options) {
  const auto deadline = Clock::now() + options.budget;
  std::vector<Socket> pending;
  std::size_t next = 0;
  auto last_start = Clock::now();

  // Starts the next address that does not fail at once; true when one
  // connected immediately.
  auto start_next = [&]() -> bool {
    while (next < addresses.size()) {
      bool connected = false;
      auto s = start_attempt(addresses[next++], connected);
      if (connected) return true;
      if (s) {
        pending.push_back(std::move(*s));
        last_start = Clock::now();
        return false;
      }
    }
    return false;
  };

  if (start_next()) return true;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (pending.empty()) {
      if (next >= addresses.size()) return false;
      if (start_next()) return true;
      continue;
    }
    auto wait_until = deadline;
    // While addresses remain, the poll wakes at the next stagger point; otherwise it waits until
    // the deadline.
    if (next < addresses.size()) wait_until = std::min(deadline, last_start + options.attempt_delay);
    std::vector<pollfd> fds;
    for (const auto& s : pending) fds.push_back(pollfd{s.get(), POLLOUT, 0});
    // Writability on a pending connect means it finished, successfully or not; SO_ERROR tells
    // which.
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(wait_until - now));
    // An interrupted poll just loops again, re-reading the clock.
    if (ready < 0 && errno != EINTR) return false;
    bool failed = false;
    if (ready > 0) {
      std::vector<Socket> still;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
          still.push_back(std::move(pending[i]));
          continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // The first socket with no pending error proves reachability. Failed sockets are dropped
        // from pending.
        if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return true;
        failed = true;
      }
      pending = std::move(still);
    }
    // A refused attempt hands over at once; a silent one after the delay.
    if (next < addresses.size() && (failed || Clock::now() >= last_start + options.attempt_delay)) {
      if (start_next()) return true;
    }
  }
}

std::string offline_url(std::string_view target_url) {
  // The target is form-encoded into the query, so the offline page can retry the exact address.
  return fmt::format("{}://localhost/?target={}", config::kOfflineScheme, util::form_urlencode(target_url));
}

void run_offline_check(shell::ShellHandle app, const OfflineCheckOptions& options) {
  auto main = app.get_window(config::kMainWindowLabel);
  // No main window, no URL or no checkable host means no check and no navigation.
  if (!main) return;
  auto url_text = main->url();
  if (!url_text) return;
  auto target = offline_check_target(*url_text);
  if (!target) return;

  auto addresses = options.resolve(target->host, target->port);
  // A resolver error or an empty address list counts as offline, like a failed connect.
  if (addresses && !addresses->empty() && connect_any(*addresses, options)) return;

  // Offline: the page goes to our own page, which retries the same address.
  (void)app.run_on_main([app, page = offline_url(*url_text)]() mutable {
    // The window is looked up again on the main thread because it may have closed since the check
    // began.
    if (auto window = app.get_window(config::kMainWindowLabel)) (void)window->navigate(std::move(page));
  });
}

void set_offline_check_options(OfflineCheckOptions options) {
  std::lock_guard lock(g_options_mutex);
  g_options = std::move(options);
}

OfflineCheckOptions offline_check_options() {
  std::lock_guard lock(g_options_mutex);
  return g_options;
}

void spawn_offline_check(shell::ShellHandle app) {
  // A copy taken under the lock, so later option changes do not affect a check already running.
  OfflineCheckOptions options = offline_check_options();
  if (options.run_inline) {
    run_offline_check(std::move(app), options);
    return;
  }
  try {
    // Detached: nothing joins the thread, and the check ends on its own by its budget.
    std::thread([app, options = std::move(options)]() { run_offline_check(app, options); }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    // A failed thread start aborts the process instead of silently skipping the check.
    std::abort();
  }
}

}  // namespace selka::environment
