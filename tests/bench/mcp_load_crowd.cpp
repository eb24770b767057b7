// Crowd program for the agent bridge's server, run by hand:
//   build/tests/bench/mcp_load_crowd [--flood] [--idle] [--budget-crowd] [--slow-heads]
//       [--token-bodies] [--large-heads] [--never-reading] [--body-behind-head]
//       [--lingering] [--shape=digits|objects]
//       [--flood-connections=300] [--idle-connections=1100] [--budget-connections=776]
//       [--slow-connections=3000] [--token-clients=256] [--head-connections=9000]
//       [--never-reading-connections=800] [--requests=2000] [--small-windows]
//       [--body-connections=800] [--body-bytes=20000] [--trickle]
//       [--lingering-connections=3800] [--silent] [--silent-connections=5000]
//       [--one-byte] [--one-byte-connections=5000] [--one-byte-after=0]
//       [--churn] [--churn-connections=6000] [--churn-life=0.2]
//       [--dribble] [--dribble-connections=1600] [--dribble-every=0.005]
//       [--urgent] [--urgent-connections=60] [--idle-first] [--late-request=1]
//       [--hard-open-files=N]
//       [--seconds=40] [--open-files=1024] [--server-cores=LIST] [--harness=PATH]
// The server is selka-harness, the whole program, in a child process, so
// that the resident memory and the descriptors measured are the program's
// own. Without a run named, every run. With --server-cores (a list such as
// 0-3 or 0,1) the program runs on those cores and the clients on the others.
//
// flood: that many connections each post a JSON array of the largest body
// size without the token, all at once, while a well-behaved client with the
// token pings every 50 ms. Prints the program's resident memory before, its
// peak growth, its growth 3 s after the last flood reply, and the client's
// worst ping latency. Goals: peak growth at most 256 MiB, within 64 MiB of
// the start 3 s after, every ping answered within 1 s.
//
// idle: the program under an open-files limit (prlimit), that many
// connections each make one ping without the token (refused) and stay open,
// idle; then a new client pings with the token, and the program reads its
// settings file (mcp_status).
// Goals: the new client answered within 2 s, mcp_status reading the port of
// mcp.json rather than the default.
//
// The crowds: the program under the open-files limit, that many local
// clients without the token, each reopened as soon as the program closes
// it, for --seconds. Meanwhile the agent with the token pings every 50 ms
// twice over: on one kept-alive connection, and on a fresh connection per
// ping. Goal: every ping of either after the first second answered within
// 2 s, and none of the agent's connections closed without an answer. Then
// the program's descriptors and resident memory 3 s after the crowd left.
// - budget-crowd: each sends a whole head that declares a body of the
//   largest size, then nothing.
// - slow-heads: each sends a head one byte a second.
// - never-reading: each sends --requests requests (GET /x, answered 404)
//   back to back and never reads; --small-windows gives their sockets a
//   small receive window (TCP_MAXSEG 536, SO_RCVBUF 2048).
// - body-behind-head: each sends a head that declares a body one byte short
//   of the largest, with --body-bytes of that body right behind it, then
//   nothing; --trickle: the body a byte every 0.2 s instead.
// - lingering: each asks with Connection: close (GET /x), reads its answer
//   and holds its end open, sending a byte every 0.1 s until the program has
//   closed its end for good.
// - silent: each connects and sends nothing; more of them than the cap,
//   so the listen queue fills with them.
// - one-byte: each sends one byte of a head as it connects (with
//   --one-byte-after, that many seconds after it), then nothing.
// - churn: each connects, sends nothing and closes its connection
//   --churn-life seconds after its connect, then opens a new one; with
//   more of them than the system holds back (net.core.somaxconn), the rest
//   are let in at once, without the deferral, and so is an agent's
//   connection that comes meanwhile.
// - dribble: each sends part of a valid head, then one byte of it every
//   --dribble-every seconds.
// - urgent: each sends part of a valid head, one byte of it as urgent data
//   (MSG_OOB), then the rest of a head that never ends at 450 bytes a second.
// Under each crowd two more agents open a fresh connection per ping and
// send their request 1 ms and --late-request seconds (1) after their
// connect: the goal holds from its request on. Each run prints how many
// connections the crowd reopened a second (each after the program took
// and closed one), the program's processor time while the agents pinged,
// and its descriptors and resident memory 3 s and 10 s after the crowd
// left. --hard-open-files gives the program a hard open-files limit above
// --open-files, which it may raise its own soft limit to as it starts.
//
// idle-first: no crowd; clients connect at once and each sends its first
// request 3, 4, 5, 6, 8, 15 and 30 s after its connect, then another on
// the same connection. Prints which were answered.
//
// token-bodies: that many clients with the token each post a JSON array of
// the largest size, [{},{},...], at once. large-heads: that many connections
// each send 63 KiB of a head that never ends, then all close (open-files
// limit 20,000). Each prints the resident memory before, at its peak and
// 3 s after the last connection closed. Goal: 3 s after, within 64 MiB of
// the start.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "../unit/mcp/bridge_definition.hpp"
#include "../unit/mcp/crowd.hpp"
#include "../unit/mcp/harness_process.hpp"
#include "mcp/config.hpp"
#include "mcp/endpoint.hpp"
#include "mcp_load_support.hpp"

namespace {

using namespace selka;
using namespace selka::testing;
using mcp::testing::HarnessProcess;
using mcp::testing::TOKEN;
using mcp::testing::Attack;
using mcp::testing::Crowd;
using Clock = std::chrono::steady_clock;

struct Options {
  bool flood = false;
  bool idle = false;
  bool budget_crowd = false;
  bool slow_heads = false;
  bool token_bodies = false;
  bool large_heads = false;
  bool never_reading = false;
  bool body_behind_head = false;
  bool lingering = false;
  bool silent = false;
  bool one_byte = false;
  bool churn = false;
  bool dribble = false;
  bool urgent = false;
  bool idle_first = false;
  std::string shape = "digits";
  int flood_connections = 300;
  int idle_connections = 1100;
  int budget_connections = 776;
  int slow_connections = 3000;
  int token_clients = 256;
  int head_connections = 9000;
  int never_reading_connections = 800;
  int requests = 2000;
  bool small_windows = false;
  int body_connections = 800;
  int body_bytes = 20000;
  bool trickle = false;
  int lingering_connections = 3800;
  int silent_connections = 5000;
  int one_byte_connections = 5000;
  double one_byte_after = 0;
  int churn_connections = 6000;
  double churn_life = 0.2;
  int dribble_connections = 1600;
  double dribble_every = 0.005;
  int urgent_connections = 60;
  double late_request = 1;
  unsigned hard_open_files = 0;
  double seconds = 40;
  unsigned open_files = 1024;
  std::string server_cores;
  std::string harness = SELKA_HARNESS;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::CommandLine()
      .flag("--flood", o.flood)
      .flag("--idle", o.idle)
      .flag("--budget-crowd", o.budget_crowd)
      .flag("--slow-heads", o.slow_heads)
      .flag("--token-bodies", o.token_bodies)
      .flag("--large-heads", o.large_heads)
      .flag("--never-reading", o.never_reading)
      .flag("--body-behind-head", o.body_behind_head)
      .flag("--lingering", o.lingering)
      .value("--shape", "digits|objects", o.shape)
      .value("--flood-connections", "N", o.flood_connections)
      .value("--idle-connections", "N", o.idle_connections)
      .value("--budget-connections", "N", o.budget_connections)
      .value("--slow-connections", "N", o.slow_connections)
      .value("--token-clients", "N", o.token_clients)
      .value("--head-connections", "N", o.head_connections)
      .value("--never-reading-connections", "N", o.never_reading_connections)
      .value("--requests", "N", o.requests)
      .flag("--small-windows", o.small_windows)
      .value("--body-connections", "N", o.body_connections)
      .value("--body-bytes", "N", o.body_bytes)
      .flag("--trickle", o.trickle)
      .value("--lingering-connections", "N", o.lingering_connections)
      .flag("--silent", o.silent)
      .value("--silent-connections", "N", o.silent_connections)
      .flag("--one-byte", o.one_byte)
      .value("--one-byte-connections", "N", o.one_byte_connections)
      .value("--one-byte-after", "SECONDS", o.one_byte_after)
      .flag("--churn", o.churn)
      .value("--churn-connections", "N", o.churn_connections)
      .value("--churn-life", "SECONDS", o.churn_life)
      .flag("--dribble", o.dribble)
      .value("--dribble-connections", "N", o.dribble_connections)
      .value("--dribble-every", "SECONDS", o.dribble_every)
      .flag("--urgent", o.urgent)
      .value("--urgent-connections", "N", o.urgent_connections)
      .flag("--idle-first", o.idle_first)
      .value("--late-request", "SECONDS", o.late_request)
      .value("--hard-open-files", "N", o.hard_open_files)
      .value("--seconds", "N", o.seconds)
      .value("--open-files", "N", o.open_files)
      .value("--server-cores", "LIST", o.server_cores)
      .value("--harness", "PATH", o.harness)
      .parse(argc, argv);
  if (!o.flood && !o.idle && !o.budget_crowd && !o.slow_heads && !o.token_bodies && !o.large_heads &&
      !o.never_reading && !o.body_behind_head && !o.lingering && !o.silent && !o.one_byte && !o.churn &&
      !o.dribble && !o.urgent && !o.idle_first)
    o.flood = o.idle = o.budget_crowd = o.slow_heads = o.token_bodies = o.large_heads = o.never_reading =
        o.body_behind_head = o.lingering = o.silent = o.one_byte = o.churn = o.dribble = o.urgent = o.idle_first =
            true;
  if (o.shape != "digits" && o.shape != "objects") {
    std::fprintf(stderr, "--shape is digits ([0,0,...]) or objects ([{},{},...])\n");
    std::exit(2);
  }
  return o;
}

constexpr double MIB = 1024.0 * 1024.0;

// A JSON array of exactly the largest body size.
std::string largest_array(std::string_view shape) {
  const std::string_view item = shape == "objects" ? "{}" : "0";
  std::string body = "[";
  body.reserve(mcp::MAX_BODY_BYTES);
  while (body.size() + 2 * (item.size() + 1) < mcp::MAX_BODY_BYTES) {
    body += item;
    body += ',';
  }
  body += item;
  body.append(mcp::MAX_BODY_BYTES - body.size() - 1, ' ');
  return body + "]";
}

// The process's resident set in bytes, from /proc/PID/statm.
std::size_t resident(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t pages = 0, resident_pages = 0;
  statm >> pages >> resident_pages;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::string machine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model;
  while (std::getline(cpuinfo, line))
    if (line.starts_with("model name")) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  return std::to_string(std::thread::hardware_concurrency()) + " cores, " + model;
}

Headers headers_for(std::uint16_t port, bool token) {
  Headers h = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}};
  if (token) h.emplace_back("Authorization", "Bearer " + std::string(TOKEN));
  return h;
}

// The cores of a list such as "0-3" or "0,2,4-5".
cpu_set_t cores_of(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  while (!list.empty()) {
    const std::string_view item = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), item.size() + 1));
    const std::size_t dash = item.find('-');
    const int first = std::atoi(std::string(item.substr(0, dash)).c_str());
    const int last = dash == std::string_view::npos ? first : std::atoi(std::string(item.substr(dash + 1)).c_str());
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return set;
}

// Every core but those of `list`.
cpu_set_t cores_but(std::string_view list) {
  const cpu_set_t taken = cores_of(list);
  cpu_set_t rest;
  CPU_ZERO(&rest);
  for (int c = 0; c < static_cast<int>(std::thread::hardware_concurrency()); ++c)
    if (!CPU_ISSET(c, &taken)) CPU_SET(c, &rest);
  return rest;
}

// The harness started with its bridge listening; nothing when it did not.
// With --server-cores it is started on those cores (a child takes its
// parent thread's), and this thread keeps to the others.
std::unique_ptr<HarnessProcess> start(const Options& options, const std::filesystem::path& home, std::uint16_t port,
                                      std::optional<unsigned> open_files) {
  if (!options.server_cores.empty()) {
    const cpu_set_t server = cores_of(options.server_cores);
    ::sched_setaffinity(0, sizeof server, &server);
  }
  std::optional<unsigned> hard;
  if (open_files && options.hard_open_files > *open_files) hard = options.hard_open_files;
  auto harness = std::make_unique<HarnessProcess>(options.harness, home, port, TOKEN, open_files, hard);
  if (!options.server_cores.empty()) {
    const cpu_set_t clients = cores_but(options.server_cores);
    ::sched_setaffinity(0, sizeof clients, &clients);
  }
  if (!harness->started() || harness->op(R"({"op":"advance","ms":0})") != R"({"ok":null})" ||
      !bench::wait_for_listener(port)) {
    std::fprintf(stderr, "selka-harness did not start its agent bridge\n");
    return nullptr;
  }
  return harness;
}

// The agent with the token, pinging every 50 ms until told to stop: on one
// kept-alive connection (a new one after a failure), or on a fresh
// connection per ping, its request sent `head_after` its connect. A ping's
// time counts from its request.
class Pinger {
 public:
  Pinger(std::uint16_t port, bool fresh, std::chrono::milliseconds head_after = {})
      : port_(port), fresh_(fresh), head_after_(head_after), start_(Clock::now()) {
    thread_ = std::thread([this] {
      constexpr auto patience = std::chrono::seconds(10);
      const std::string ping = request("POST", "/mcp", headers_for(port_, true), bench::PING_BODY);
      std::unique_ptr<Connection> connection;
      while (!stop_) {
        if (!connection) {
          connection = std::make_unique<Connection>(port_);
          std::this_thread::sleep_for(head_after_);
        }
        const auto begin = Clock::now();
        std::optional<HttpReply> reply;
        if (connection->send(ping)) reply = connection->read(patience);
        const auto took = Clock::now() - begin;
        const double ms = std::chrono::duration<double, std::milli>(took).count();
        {
          std::lock_guard lock(m_);
          latencies_.push_back(ms);
          if (begin - start_ >= std::chrono::seconds(1)) {
            ++after_first_second_;
            if (reply && reply->status == 200 && ms <= 2000) ++within_two_seconds_;
          }
          if (!reply || reply->status != 200) ++failures_;
          // Ended before its time ran out: the program closed it unanswered.
          if (!reply && took < patience - std::chrono::milliseconds(100)) ++cut_;
        }
        if (!reply || fresh_) connection.reset();
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(50));
      }
    });
  }
  ~Pinger() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The worst, the median, how many and how many failed.
  std::tuple<double, double, std::size_t, std::size_t> figures() {
    std::lock_guard lock(m_);
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return {0, 0, 0, failures_};
    return {sorted.back(), sorted[sorted.size() / 2], sorted.size(), failures_};
  }
  // Of the pings begun after the first second: how many, and how many were
  // answered within 2 s.
  std::pair<std::size_t, std::size_t> after_first_second() {
    std::lock_guard lock(m_);
    return {after_first_second_, within_two_seconds_};
  }
  // Connections the program closed before their ping was answered.
  std::size_t cut() {
    std::lock_guard lock(m_);
    return cut_;
  }
  // One line of figures; whether the goal was met.
  bool print(const char* what) {
    const auto [worst, median, pings, failed] = figures();
    const auto [late_pings, in_time] = after_first_second();
    const std::size_t closed = cut();
    const bool met = late_pings > 0 && in_time == late_pings && closed == 0;
    std::printf("  agent, %s: %zu pings, %zu failed, %zu closed unanswered, median %.1f ms, worst %.1f ms;"
                " after the first second %zu of %zu within 2 s (goal: all, none closed: %s)\n",
                what, pings, failed, closed, median, worst, in_time, late_pings, met ? "met" : "MISSED");
    return met;
  }

 private:
  std::uint16_t port_;
  bool fresh_;
  std::chrono::milliseconds head_after_;
  Clock::time_point start_;
  std::size_t after_first_second_ = 0, within_two_seconds_ = 0, cut_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<double> latencies_;
  std::size_t failures_ = 0;
  std::thread thread_;
};

// As many descriptors as this process may have: the crowds hold one each.
bool raise_own_open_files(std::size_t needed) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur >= needed) return true;
  std::fprintf(stderr, "this process may open only %llu files\n", static_cast<unsigned long long>(own.rlim_cur));
  return false;
}

// The program under the open-files limit, a crowd without the token that
// reopens what is closed, and the agent's pings meanwhile.
bool crowd_run(const Options& options, const std::filesystem::path& home, const char* name, int connections,
               const std::function<Attack(std::uint16_t port)>& attack, const std::string& what) {
  if (!raise_own_open_files(static_cast<std::size_t>(connections) + 256)) return false;
  const std::uint16_t port = free_port();
  auto harness = start(options, home, port, options.open_files);
  if (!harness) return false;
  const std::size_t descriptors_before = open_descriptors(harness->pid());
  const std::size_t resident_before = resident(harness->pid());
  std::optional<Crowd> crowd;
  crowd.emplace(port, connections, attack(port));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the crowd is in
  const std::size_t reopened_before = crowd->reopened();
  const double processor_before = bench::processor_seconds(harness->pid());
  const auto pinged = Clock::now();
  const auto late_after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(options.late_request));
  Pinger kept(port, false), fresh(port, true), soon(port, true, std::chrono::milliseconds(1)),
      late(port, true, late_after);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  kept.finish();
  fresh.finish();
  soon.finish();
  late.finish();
  const double pinging = std::chrono::duration<double>(Clock::now() - pinged).count();
  const double processor = bench::processor_seconds(harness->pid()) - processor_before;
  const std::size_t reopened = crowd->reopened();
  crowd.reset();
  const auto left = Clock::now();
  std::printf("%s: %d connections without the token, %s, each reopened when closed; open-files limit %u\n", name,
              connections, what.c_str(), options.open_files);
  std::printf("  machine %s; load average %s\n", machine().c_str(), bench::load_average().c_str());
  std::printf("  the crowd reopened %zu connections in %.0f s, %.0f a second while the agents pinged\n", reopened,
              options.seconds + 2, static_cast<double>(reopened - reopened_before) / pinging);
  std::printf("  the program's processor time while the agents pinged: %.1f s in %.1f s (%.0f%% of a core)\n",
              processor, pinging, 100 * processor / pinging);
  kept.print("one kept-alive connection");
  fresh.print("a fresh connection per ping");
  soon.print("a fresh connection per ping, its request 1 ms after its connect");
  late.print(fmt::format("a fresh connection per ping, its request {} ms after its connect", late_after.count())
                 .c_str());
  for (const int after : {3, 10}) {
    std::this_thread::sleep_until(left + std::chrono::seconds(after));
    std::printf("  %d s after the crowd left: %zu descriptors (%zu before), resident %.0f MiB (%.0f before)\n", after,
                open_descriptors(harness->pid()), descriptors_before,
                static_cast<double>(resident(harness->pid())) / MIB, static_cast<double>(resident_before) / MIB);
    std::fflush(stdout);
  }
  return true;
}

// The head of a request without the token that declares a body of `length`
// bytes, without the body.
std::string head_declaring(std::uint16_t port, std::size_t length) {
  const std::string body(length, ' ');
  const std::string raw = request("POST", "/mcp", headers_for(port, false), body);
  return raw.substr(0, raw.size() - body.size());
}

// A request answered 404, asking to close the connection or not.
std::string not_found(std::uint16_t port, bool close) {
  Headers headers = {{"Host", "127.0.0.1:" + std::to_string(port)}};
  if (close) headers.emplace_back("Connection", "close");
  return request("GET", "/x", headers);
}

// Resident memory sampled every 5 ms while `run` goes; prints before, peak
// and 3 s and 10 s after `run` returns.
void print_memory(pid_t pid, const std::function<void()>& run) {
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{resident(pid)};
  const std::size_t before = peak;
  std::thread sampler([&] {
    while (sampling) {
      const std::size_t rss = resident(pid);
      if (rss > peak) peak = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  run();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  sampling = false;
  sampler.join();
  const std::size_t after = resident(pid);
  const double later_growth = (static_cast<double>(after) - static_cast<double>(before)) / MIB;
  std::printf("  resident before %.0f MiB, peak growth %.0f MiB, growth 3 s after %.0f MiB (goal <= 64: %s)\n",
              static_cast<double>(before) / MIB, (static_cast<double>(peak) - static_cast<double>(before)) / MIB,
              later_growth, later_growth <= 64 ? "met" : "MISSED");
  std::fflush(stdout);
  // A loaded machine can leave the server still closing the crowd at 3 s:
  // a later figure tells memory it hands back late from memory it keeps.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  std::printf("  growth 10 s after %.0f MiB\n", (static_cast<double>(resident(pid)) - static_cast<double>(before)) / MIB);
  std::fflush(stdout);
}

// Clients that connect at once and send their first request long after,
// with nothing else on the port; each then asks once more on the same
// connection.
bool idle_first(const Options& options, const std::filesystem::path& home) {
  const std::uint16_t port = free_port();
  auto harness = start(options, home, port, options.open_files);
  if (!harness) return false;
  const std::string ping = request("POST", "/mcp", headers_for(port, true), bench::PING_BODY);
  const std::vector<int> waits = {3, 4, 5, 6, 8, 15, 30};
  std::vector<std::string> outcomes(waits.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < waits.size(); ++i)
    clients.emplace_back([&, i] {
      Connection c(port);
      std::this_thread::sleep_for(std::chrono::seconds(waits[i]));
      auto first = c.send(ping) ? c.read(std::chrono::seconds(10)) : std::nullopt;
      auto second = first && c.send(ping) ? c.read(std::chrono::seconds(10)) : std::nullopt;
      outcomes[i] = !first ? "closed unanswered"
                    : first->status != 200 ? "answered " + std::to_string(first->status)
                    : second && second->status == 200 ? "answered, and the next request on it too"
                                                      : "answered, the next request not";
    });
  for (auto& t : clients) t.join();
  std::printf("idle-first: one client per wait, nothing else on the port; open-files limit %u\n", options.open_files);
  std::printf("  machine %s; load average %s\n", machine().c_str(), bench::load_average().c_str());
  bool met = true;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    std::printf("  first request %d s after the connect: %s\n", waits[i], outcomes[i].c_str());
    met = met && outcomes[i].starts_with("answered, and");
  }
  std::printf("  goal: every one answered: %s\n", met ? "met" : "MISSED");
  std::fflush(stdout);
  return true;
}

bool token_bodies(const Options& options, const std::filesystem::path& home) {
  const std::uint16_t port = free_port();
  auto harness = start(options, home, port, std::nullopt);
  if (!harness) return false;
  const std::string body = largest_array("objects");
  const std::string raw = request("POST", "/mcp", headers_for(port, true), body);
  std::printf("token-bodies: %d clients with the token, each a [{},{},...] array of %zu bytes, at once\n",
              options.token_clients, body.size());
  std::printf("  machine %s; load average %s\n", machine().c_str(), bench::load_average().c_str());
  std::map<int, int> statuses;
  print_memory(harness->pid(), [&] {
    std::mutex m;
    std::vector<std::thread> clients;
    for (int i = 0; i < options.token_clients; ++i)
      clients.emplace_back([&] {
        int status = 0;
        {
          Connection c(port);
          if (c.send(raw))
            if (auto reply = c.read(std::chrono::seconds(300))) status = reply->status;
        }
        std::lock_guard lock(m);
        ++statuses[status];
      });
    for (auto& t : clients) t.join();
  });
  std::printf("  answers:");
  for (const auto& [status, count] : statuses) std::printf(" %dx %s", count, status ? std::to_string(status).c_str() : "none");
  std::printf("\n");
  return true;
}

bool large_heads(const Options& options, const std::filesystem::path& home) {
  constexpr unsigned open_files = 20'000;
  if (!raise_own_open_files(static_cast<std::size_t>(options.head_connections) + 256)) return false;
  const std::uint16_t port = free_port();
  auto harness = start(options, home, port, open_files);
  if (!harness) return false;
  // A head just under the server's limit that never ends.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: " +
                           std::string(63 * 1024, 'a');
  std::printf("large-heads: %d connections, each %zu bytes of a head that never ends, then all closed; open-files limit %u\n",
              options.head_connections, head.size(), open_files);
  std::printf("  machine %s; load average %s\n", machine().c_str(), bench::load_average().c_str());
  print_memory(harness->pid(), [&] {
    std::vector<Connection> crowd;
    crowd.reserve(options.head_connections);
    for (int i = 0; i < options.head_connections; ++i) {
      crowd.emplace_back(port);
      (void)crowd.back().send(head);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the heads are read
  });
  return true;
}

bool flood(const Options& options, const std::filesystem::path& home) {
  const std::uint16_t port = free_port();
  auto harness = start(options, home, port, std::nullopt);
  if (!harness) return false;
  const pid_t pid = harness->pid();
  const std::string body = largest_array(options.shape);
  const std::string head = [&] {
    std::string raw = request("POST", "/mcp", headers_for(port, false), body);
    return raw.substr(0, raw.size() - body.size());
  }();

  // Memory sampled every 5 ms from before the flood to 3 s after it.
  std::atomic<bool> sampling{true};
  std::mutex samples_m;
  std::vector<std::pair<Clock::time_point, std::size_t>> samples;
  std::thread sampler([&] {
    while (sampling) {
      const std::size_t rss = resident(pid);
      {
        std::lock_guard lock(samples_m);
        samples.emplace_back(Clock::now(), rss);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Pinger steady(port, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::size_t before = 0;
  {
    std::lock_guard lock(samples_m);
    before = samples.empty() ? resident(pid) : samples.back().second;
  }

  const auto flood_begin = Clock::now();
  std::mutex statuses_m;
  std::map<int, int> statuses;
  std::vector<std::thread> crowd;
  for (int i = 0; i < options.flood_connections; ++i) {
    crowd.emplace_back([&] {
      Connection c(port);
      int status = 0;
      if (c.send(head) && c.send(body))
        if (auto reply = c.read(std::chrono::seconds(300))) status = reply->status;
      std::lock_guard lock(statuses_m);
      ++statuses[status];
    });
  }
  for (auto& t : crowd) t.join();
  const auto flood_end = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  steady.finish();
  sampling = false;
  sampler.join();

  std::size_t peak = before, after = 0;
  for (const auto& [at, rss] : samples) {
    if (at >= flood_begin) peak = std::max(peak, rss);
    if (at <= flood_end + std::chrono::seconds(3)) after = rss;
  }
  const auto [worst, median, pings, failed] = steady.figures();
  const double peak_growth = (static_cast<double>(peak) - static_cast<double>(before)) / MIB;
  const double later_growth = (static_cast<double>(after) - static_cast<double>(before)) / MIB;
  std::printf("flood: %d connections, each a %s array of %zu bytes without the token\n", options.flood_connections,
              options.shape.c_str(), body.size());
  std::printf("  machine %s; load average %s\n", machine().c_str(), bench::load_average().c_str());
  std::printf("  flood answered in %.1f s:", std::chrono::duration<double>(flood_end - flood_begin).count());
  for (const auto& [status, count] : statuses) std::printf(" %dx %s", count, status ? std::to_string(status).c_str() : "none");
  std::printf("\n  resident before %.0f MiB, peak growth %.0f MiB (goal <= 256: %s), growth 3 s after %.0f MiB (goal <= 64: %s)\n",
              static_cast<double>(before) / MIB, peak_growth, peak_growth <= 256 ? "met" : "MISSED", later_growth,
              later_growth <= 64 ? "met" : "MISSED");
  std::printf("  steady client: %zu pings, %zu failed, median %.1f ms, worst %.1f ms (goal < 1000: %s)\n", pings, failed,
              median, worst, worst < 1000 && failed == 0 ? "met" : "MISSED");
  std::fflush(stdout);
  return true;
}

bool idle(const Options& options, const std::filesystem::path& home) {
  // This side holds a descriptor per connection too.
  if (!raise_own_open_files(static_cast<std::size_t>(options.idle_connections) + 64)) return false;
  const std::uint16_t port = free_port();
  auto harness = start(options, home, port, options.open_files);
  if (!harness) return false;
  const pid_t pid = harness->pid();
  const std::string ping = request("POST", "/mcp", headers_for(port, true), bench::PING_BODY);
  // The crowd's: the agent's own kept connections are never closed for room.
  const std::string refused = request("POST", "/mcp", headers_for(port, false), bench::PING_BODY);

  const auto crowd_begin = Clock::now();
  std::vector<Connection> crowd;
  crowd.reserve(options.idle_connections);
  for (int i = 0; i < options.idle_connections; ++i) {
    crowd.emplace_back(port);
    (void)crowd.back().send(refused);
  }
  // Every reply by one deadline, however many never come.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  int served = 0;
  for (auto& c : crowd) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0 && c.read(left)) ++served;
  }
  const double crowd_seconds = std::chrono::duration<double>(Clock::now() - crowd_begin).count();
  const std::size_t descriptors = open_descriptors(pid);

  const auto begin = Clock::now();
  std::optional<HttpReply> fresh;
  {
    Connection c(port);
    if (c.send(ping)) fresh = c.read(std::chrono::seconds(10));
  }
  const double fresh_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  const std::string status = harness->op(R"({"op":"call","cmd":"mcp_status","keys":["port"]})");
  const bool read_settings = status == R"({"ok":{"port":)" + std::to_string(port) + "}}";
  int closed = 0;
  for (auto& c : crowd)
    if (c.closed_by_peer(std::chrono::milliseconds(2))) ++closed;

  std::printf("idle: %d connections, one ping each without the token, under an open-files limit of %u\n", options.idle_connections,
              options.open_files);
  std::printf("  machine %s; load average %s\n", machine().c_str(), bench::load_average().c_str());
  std::printf("  %d served in %.1f s; the program then held %zu descriptors, and had closed %d idle connections\n",
              served, crowd_seconds, descriptors, closed);
  std::printf("  new client: %s in %.0f ms (goal < 2000: %s)\n", fresh ? "answered" : "no answer", fresh_ms,
              fresh && fresh->status == 200 && fresh_ms < 2000 ? "met" : "MISSED");
  std::printf("  mcp_status: %s (mcp.json's port %u: %s)\n", status.c_str(), port, read_settings ? "met" : "MISSED");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (!options.server_cores.empty()) {
    const cpu_set_t clients = cores_but(options.server_cores);
    ::sched_setaffinity(0, sizeof clients, &clients);
  }
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("selka-mcp-crowd-" + std::to_string(::getpid()));
  bool ok = true;
  if (options.flood) ok = flood(options, home / "flood") && ok;
  if (options.idle) ok = idle(options, home / "idle") && ok;
  if (options.budget_crowd)
    ok = crowd_run(options, home / "budget-crowd", "budget-crowd", options.budget_connections,
                   [](std::uint16_t port) { return Attack{.opening = head_declaring(port, mcp::MAX_BODY_BYTES)}; },
                   "each a whole head declaring a body of the largest size, then nothing") && ok;
  if (options.slow_heads)
    ok = crowd_run(options, home / "slow-heads", "slow-heads", options.slow_connections,
                   [](std::uint16_t port) {
                     // Without its body, which it never reaches.
                     return Attack{.trickle = head_declaring(port, 0), .trickle_bytes = 1};
                   },
                   "each a head at one byte a second") && ok;
  if (options.never_reading)
    ok = crowd_run(options, home / "never-reading", "never-reading", options.never_reading_connections,
                   [&](std::uint16_t port) {
                     std::string requests;
                     const std::string one = not_found(port, false);
                     requests.reserve(one.size() * static_cast<std::size_t>(options.requests));
                     for (int i = 0; i < options.requests; ++i) requests += one;
                     return Attack{.opening = std::move(requests), .reads = false,
                                   .small_windows = options.small_windows};
                   },
                   fmt::format("each {} requests (GET /x, answered 404) back to back, never reading, {}",
                               options.requests,
                               options.small_windows ? "small windows (TCP_MAXSEG 536, SO_RCVBUF 2048)"
                                                     : "default sockets")) && ok;
  if (options.body_behind_head)
    ok = crowd_run(options, home / "body-behind-head", "body-behind-head", options.body_connections,
                   [&](std::uint16_t port) {
                     const std::size_t length = mcp::MAX_BODY_BYTES - 1;
                     const std::string head = head_declaring(port, length);
                     if (options.trickle)
                       return Attack{.opening = head, .trickle = std::string(length, ' '), .trickle_bytes = 1,
                                     .trickle_every = std::chrono::milliseconds(200)};
                     return Attack{.opening = head + std::string(static_cast<std::size_t>(options.body_bytes), ' ')};
                   },
                   options.trickle
                       ? std::string("each a whole head declaring 2,097,151 bytes, then its body a byte every 0.2 s")
                       : fmt::format("each a whole head declaring 2,097,151 bytes and {} body bytes behind it, then "
                                     "nothing", options.body_bytes)) && ok;
  if (options.lingering)
    ok = crowd_run(options, home / "lingering", "lingering", options.lingering_connections,
                   [](std::uint16_t port) {
                     return Attack{.opening = not_found(port, true), .trickle = std::string(1 << 20, 'x'),
                                   .trickle_bytes = 1, .trickle_every = std::chrono::milliseconds(100),
                                   .holds = true};
                   },
                   "each GET /x with Connection: close, its answer read, its end held open (a byte every 0.1 s)") && ok;
  if (options.silent)
    ok = crowd_run(options, home / "silent", "silent", options.silent_connections,
                   [](std::uint16_t) { return Attack{}; }, "each connected, sending nothing") && ok;
  if (options.one_byte)
    ok = crowd_run(options, home / "one-byte", "one-byte", options.one_byte_connections,
                   [&](std::uint16_t) {
                     if (options.one_byte_after <= 0) return Attack{.opening = "P"};
                     // Once, however long the run.
                     return Attack{.trickle = "P", .trickle_bytes = 1, .trickle_every = std::chrono::hours(1),
                                   .trickle_after = std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options.one_byte_after))};
                   },
                   options.one_byte_after <= 0
                       ? std::string("each one byte of a head as it connects, then nothing")
                       : fmt::format("each one byte of a head {} s after its connect, then nothing",
                                     options.one_byte_after)) && ok;
  if (options.churn)
    ok = crowd_run(options, home / "churn", "churn", options.churn_connections,
                   [&](std::uint16_t) {
                     return Attack{.life = std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options.churn_life))};
                   },
                   fmt::format("each connected, sending nothing, closed {} s after its connect and opened anew",
                               options.churn_life)) && ok;
  if (options.dribble)
    ok = crowd_run(options, home / "dribble", "dribble", options.dribble_connections,
                   [&](std::uint16_t port) {
                     // A valid head's start, and more of it that never ends.
                     const std::string start = head_declaring(port, 0);
                     return Attack{.opening = start.substr(0, start.size() - 2),
                                   .trickle = std::string(1 << 20, 'x'), .trickle_bytes = 1,
                                   .trickle_every = std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options.dribble_every))};
                   },
                   fmt::format("each part of a valid head, then a byte of it every {} s", options.dribble_every)) &&
         ok;
  if (options.urgent)
    ok = crowd_run(options, home / "urgent", "urgent", options.urgent_connections,
                   [&](std::uint16_t port) {
                     const std::string start = head_declaring(port, 0);
                     return Attack{.opening = start.substr(0, start.size() - 4), .urgent = "x",
                                   .trickle = std::string(1 << 24, 'x'), .trickle_bytes = 45,
                                   .trickle_every = std::chrono::milliseconds(100)};
                   },
                   "each part of a valid head, an urgent byte, then 450 bytes of a head a second") && ok;
  if (options.idle_first) ok = idle_first(options, home / "idle-first") && ok;
  if (options.token_bodies) ok = token_bodies(options, home / "token-bodies") && ok;
  if (options.large_heads) ok = large_heads(options, home / "large-heads") && ok;
  std::error_code ec;
  fs::remove_all(home, ec);
  return ok ? 0 : 1;
}
