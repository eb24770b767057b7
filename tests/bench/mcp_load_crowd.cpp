// Crowd program for the agent bridge's server, run by hand:
//   build/tests/bench/mcp_load_crowd [--flood] [--idle] [--shape=digits|objects]
//       [--flood-connections=300] [--idle-connections=1100] [--open-files=1024] [--harness=PATH]
// The server is selka-harness, the whole program, in a child process, so
// that the resident memory and the descriptors measured are the program's
// own. Without --flood or --idle, both runs.
//
// flood: that many connections each post a JSON array of the largest body
// size without the token, all at once, while a well-behaved client with the
// token pings every 50 ms. Prints the program's resident memory before, its
// peak growth, its growth 3 s after the last flood reply, and the client's
// worst ping latency. Goals: peak growth at most 256 MiB, within 64 MiB of
// the start 3 s after, every ping answered within 1 s.
//
// idle: the program under an open-files limit (prlimit), that many
// connections each make one ping with the token and stay open, idle; then a
// new client pings, and the program reads its settings file (mcp_status).
// Goals: the new client answered within 2 s, mcp_status reading the port of
// mcp.json rather than the default.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "../unit/mcp/bridge_definition.hpp"
#include "../unit/mcp/harness_process.hpp"
#include "mcp/config.hpp"
#include "mcp/endpoint.hpp"
#include "mcp_load_support.hpp"

namespace {

using namespace selka;
using namespace selka::testing;
using mcp::testing::HarnessProcess;
using mcp::testing::TOKEN;
using Clock = std::chrono::steady_clock;

struct Options {
  bool flood = false;
  bool idle = false;
  std::string shape = "digits";
  int flood_connections = 300;
  int idle_connections = 1100;
  unsigned open_files = 1024;
  std::string harness = SELKA_HARNESS;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::CommandLine()
      .flag("--flood", o.flood)
      .flag("--idle", o.idle)
      .value("--shape", "digits|objects", o.shape)
      .value("--flood-connections", "N", o.flood_connections)
      .value("--idle-connections", "N", o.idle_connections)
      .value("--open-files", "N", o.open_files)
      .value("--harness", "PATH", o.harness)
      .parse(argc, argv);
  if (!o.flood && !o.idle) o.flood = o.idle = true;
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

// The harness started with its bridge listening; nothing when it did not.
std::unique_ptr<HarnessProcess> start(const Options& options, const std::filesystem::path& home, std::uint16_t port,
                                      std::optional<unsigned> open_files) {
  auto harness = std::make_unique<HarnessProcess>(options.harness, home, port, TOKEN, open_files);
  if (!harness->started() || harness->op(R"({"op":"advance","ms":0})") != R"({"ok":null})" ||
      !bench::wait_for_listener(port)) {
    std::fprintf(stderr, "selka-harness did not start its agent bridge\n");
    return nullptr;
  }
  return harness;
}

// A client with the token that pings every 50 ms on one kept-alive
// connection (a new one after a failure) until told to stop.
class SteadyClient {
 public:
  explicit SteadyClient(std::uint16_t port) : port_(port) {
    thread_ = std::thread([this] {
      const std::string ping = request("POST", "/mcp", headers_for(port_, true), bench::PING_BODY);
      auto connection = std::make_unique<Connection>(port_);
      while (!stop_) {
        const auto begin = Clock::now();
        std::optional<HttpReply> reply;
        if (connection->send(ping)) reply = connection->read(std::chrono::seconds(10));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        {
          std::lock_guard lock(m_);
          latencies_.push_back(ms);
          if (!reply || reply->status != 200) ++failures_;
        }
        if (!reply) connection = std::make_unique<Connection>(port_);
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(50));
      }
    });
  }
  ~SteadyClient() { finish(); }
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

 private:
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<double> latencies_;
  std::size_t failures_ = 0;
  std::thread thread_;
};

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
  SteadyClient steady(port);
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
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < static_cast<rlim_t>(options.idle_connections) + 64) {
    std::fprintf(stderr, "this process may open only %llu files\n", static_cast<unsigned long long>(own.rlim_cur));
    return false;
  }
  const std::uint16_t port = free_port();
  auto harness = start(options, home, port, options.open_files);
  if (!harness) return false;
  const pid_t pid = harness->pid();
  const std::string ping = request("POST", "/mcp", headers_for(port, true), bench::PING_BODY);

  const auto crowd_begin = Clock::now();
  std::vector<Connection> crowd;
  crowd.reserve(options.idle_connections);
  for (int i = 0; i < options.idle_connections; ++i) {
    crowd.emplace_back(port);
    (void)crowd.back().send(ping);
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

  std::printf("idle: %d connections, one ping each, under an open-files limit of %u\n", options.idle_connections,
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
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("selka-mcp-crowd-" + std::to_string(::getpid()));
  bool ok = true;
  if (options.flood) ok = flood(options, home / "flood") && ok;
  if (options.idle) ok = idle(options, home / "idle") && ok;
  std::error_code ec;
  fs::remove_all(home, ec);
  return ok ? 0 : 1;
}
