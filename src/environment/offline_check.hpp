// The check at start whether the company environment in window "main"
// accepts a TCP connection; when it does not, "main" goes to the offline page.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace selka::environment {

// One resolved socket address (a sockaddr_in or sockaddr_in6, as bytes, so
// that no socket header leaks into the includers).
struct SocketAddress {
  std::array<std::byte, 28> bytes{};
  std::uint32_t length = 0;
  // A numeric IPv4 or IPv6 address; nothing when the text is not one.
  static std::optional<SocketAddress> from_ip(std::string_view ip, std::uint16_t port);
};

// Host and port resolved to addresses, in the resolver's order, or the
// resolver's error text.
using Resolver =
    std::function<Result<std::vector<SocketAddress>>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo, TCP), with no time limit of its own.
Result<std::vector<SocketAddress>> resolve_system(const std::string& host, std::uint16_t port);

struct OfflineCheckOptions {
  // The whole time the connection attempts may take.
  std::chrono::milliseconds budget{5000};
  // How long one pending attempt runs alone before the next address is tried
  // beside it; an attempt that fails at once starts the next at once.
  std::chrono::milliseconds attempt_delay{250};
  Resolver resolve = resolve_system;
  // Runs the check on the calling thread instead of a thread of its own, so
  // that a driver of the whole program (tests, selka-harness) sees its
  // outcome at a fixed point.
  bool run_inline = false;
};

// The options spawn_offline_check uses from now on (process-wide); the
// defaults unless a test or the harness set others.
void set_offline_check_options(OfflineCheckOptions options);
OfflineCheckOptions offline_check_options();

// What the check connects to for a window URL; nothing when that URL is not
// checked (no host, "localhost" or "127.0.0.1", not a URL). The port is the
// URL's own when it has one other than its scheme's default, else 443.
struct CheckTarget {
  std::string host;  // as the resolver takes it (IPv6 without brackets)
  std::uint16_t port = 443;
};
std::optional<CheckTarget> offline_check_target(std::string_view url_text);

// True when one of the addresses accepts a TCP connection within the budget.
// Addresses are tried in order; a later one starts when the earlier ones
// have failed or have been pending for the attempt delay, so an unreachable
// first address (often IPv6) cannot make a reachable host look offline.
bool connect_any(const std::vector<SocketAddress>& addresses, const OfflineCheckOptions& options);

// "selka-offline://localhost/?target=" and the URL form-urlencoded.
std::string offline_url(std::string_view target_url);

// The check itself, on the calling thread: reads the URL of "main", and when
// its host cannot be reached posts the navigation to the offline page to the
// main thread.
void run_offline_check(shell::ShellHandle app, const OfflineCheckOptions& options = {});

// Runs the check once on a thread of its own (with offline_check_options())
// and returns at once.
void spawn_offline_check(shell::ShellHandle app);

}  // namespace selka::environment
