// What the agent bridge's load programs share (mcp_load and the GTK window's
// mcp_window_bench): their common options, keep-alive connections that send
// the same JSON-RPC request again as soon as its reply is in, the reference
// server made with the official MCP TypeScript SDK as a child process, and
// the table they print. Every row carries the machine's load average, since the figures
// are taken on a shared machine.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "options.hpp"
#include "support/http_client.hpp"
#include "support/patience.hpp"

extern char** environ;

namespace selka::bench {

using LoadClock = std::chrono::steady_clock;

constexpr std::string_view PING_BODY = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view TOOL_CALL_BODY =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_my_status","arguments":{}}})";
// What every reply must hold: the ping's empty result, or the page's answer
// (every page here answers {"status":"online",...}, shown as indented text).
constexpr std::string_view PONG = R"("result":{})";
constexpr std::string_view ANSWERED = R"(\"status\": \"online\")";

struct LoadResult {
  double per_second = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0;
  std::size_t failures = 0;
  std::size_t replies = 0;   // all that were answered, the warm-up's included
  std::string load_average;  // the machine's, as the row was measured
};

// What both load programs take: how long each row measures, the widths
// (connections at once), and whether the reference server runs beside.
struct LoadOptions {
  double seconds = 3.0;
  std::vector<int> connections = {1, 16, 64};
  bool reference = true;
};

inline CommandLine& load_options(CommandLine& line, LoadOptions& o) {
  return line.value("--seconds", "N", o.seconds)
      .value("--connections", "1,16,64", o.connections)
      .flag("--no-reference", o.reference, false);
}

// The 1, 5 and 15 minute load averages, as /proc/loadavg has them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Every connection sends the same request again as soon as its reply is in;
// half a second of warm-up, then `seconds` measured. `fresh`: each of the
// `connections` clients opens a new connection per request and asks with
// Connection: close, its time counted from before its connect.
inline LoadResult load(std::uint16_t port, std::string_view token, std::string_view body, std::string_view expected,
                       int connections, double seconds, bool fresh = false) {
  using namespace selka::testing;
  Headers headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                     {"Authorization", "Bearer " + std::string(token)},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  if (fresh) headers.emplace_back("Connection", "close");
  const std::string raw = request("POST", "/mcp", headers, body);
  std::atomic<bool> measuring{false}, done{false};
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<std::size_t> failures{0}, replies{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      std::size_t answered = 0;
      struct Count {
        std::atomic<std::size_t>& total;
        std::size_t& mine;
        ~Count() { total += mine; }
      } count{replies, answered};
      std::optional<Connection> kept;
      if (!fresh) kept.emplace(port);
      auto& mine = latencies[i];
      mine.reserve(1 << 16);
      while (!done.load(std::memory_order_relaxed)) {
        const auto start = LoadClock::now();
        std::optional<Connection> one;
        Connection& c = fresh ? one.emplace(port) : *kept;
        if (!c.send(raw)) {
          ++failures;
          return;
        }
        auto reply = c.read();
        if (!reply || reply->status != 200 || reply->body.find(expected) == std::string::npos) {
          ++failures;
          return;
        }
        ++answered;
        if (measuring.load(std::memory_order_relaxed))
          mine.push_back(std::chrono::duration<double, std::micro>(LoadClock::now() - start).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  measuring = true;
  const auto begin = LoadClock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  const double elapsed = std::chrono::duration<double>(LoadClock::now() - begin).count();
  LoadResult r;
  r.load_average = load_average();
  done = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  r.failures = failures;
  r.replies = replies;
  if (all.empty()) return r;
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  r.per_second = all.size() / elapsed;
  r.p50_us = at(0.50);
  r.p90_us = at(0.90);
  r.p99_us = at(0.99);
  return r;
}

// User and system time of a process so far, in seconds.
inline double processor_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the name, which may hold blanks, in brackets.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline bool wait_for_listener(std::uint16_t port) {
  return selka::testing::eventually([&] { return selka::testing::Connection(port).connected(); },
                                    selka::testing::kPatience, selka::testing::kRoundTripPace);
}

// This process's environment with the given NAME=VALUE entries in place of
// those of the same name.
inline std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  auto overridden = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& o : overrides)
      if (std::string_view(o).substr(0, o.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) out.emplace_back(*e);
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

// A child process, ended with SIGTERM (and reaped) when this goes away.
class Child {
 public:
  Child() = default;
  // `env` empty: this process's environment.
  explicit Child(std::vector<std::string> argv, std::vector<std::string> env = {},
                 posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<char*> raw, raw_env;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    if (posix_spawnp(&pid_, raw[0], actions, nullptr, raw.data(), env.empty() ? environ : raw_env.data()) != 0)
      pid_ = -1;
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once the child has ended of itself; -1 while it runs.
  int exited() {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The reference server (tests/e2e/mcp_sdk/reference_server.mjs, which needs
// the SDK installed there: ctest -R mcp_sdk.install), listening on `port`.
inline Child start_reference(std::uint16_t port, std::string_view token, const std::string& sdk_dir,
                             const std::string& tools_fixture) {
  return Child({"node", sdk_dir + "/reference_server.mjs", std::to_string(port), std::string(token), tools_fixture});
}

struct LoadRow {
  std::string server, method;
  int connections = 0;
  LoadResult result;
};

inline void print_header() {
  std::printf("%-10s %-11s %6s %12s %10s %10s %10s %8s  %s\n", "server", "method", "conns", "req/s", "p50 us", "p90 us",
              "p99 us", "failed", "load average");
  std::fflush(stdout);
}

inline void print_row(const LoadRow& row) {
  const LoadResult& r = row.result;
  std::printf("%-10s %-11s %6d %12.0f %10.0f %10.0f %10.0f %8zu  %s\n", row.server.c_str(), row.method.c_str(),
              row.connections, r.per_second, r.p50_us, r.p90_us, r.p99_us, r.failures, r.load_average.c_str());
  std::fflush(stdout);
}

inline const LoadResult* find_row(const std::vector<LoadRow>& rows, std::string_view server, std::string_view method,
                                  int connections) {
  for (const LoadRow& row : rows)
    if (row.server == server && row.method == method && row.connections == connections) return &row.result;
  return nullptr;
}

// One line: `ours` against the reference at the same method and width, with
// the goals of `throughput_goal` times its throughput and a p99 `tail_goal`
// times lower.
inline void print_against_reference(const std::vector<LoadRow>& rows, std::string_view ours_name,
                                     std::string_view method, int connections, double throughput_goal = 10,
                                     double tail_goal = 10) {
  const LoadResult* ours = find_row(rows, ours_name, method, connections);
  const LoadResult* theirs = find_row(rows, "reference", method, connections);
  if (!ours || !theirs || theirs->per_second == 0 || ours->p99_us == 0) return;
  const double throughput = ours->per_second / theirs->per_second;
  const double tail = theirs->p99_us / ours->p99_us;
  std::printf("%s %s at %d connections: %.1fx the reference's throughput (goal %.0fx: %s), p99 %.1fx lower (goal %.0fx: %s)\n",
              std::string(ours_name).c_str(), std::string(method).c_str(), connections, throughput, throughput_goal,
              throughput >= throughput_goal ? "met" : "MISSED", tail, tail_goal, tail >= tail_goal ? "met" : "MISSED");
}

}  // namespace selka::bench
