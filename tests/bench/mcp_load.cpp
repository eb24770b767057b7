// Load program for the agent bridge's server, run by hand:
//   build/tests/bench/mcp_load [--seconds=N] [--connections=1,16,64] [--no-reference]
// Measures requests per second and latency percentiles of `ping` and of
// `tools/call` (the page answers at once) over keep-alive connections, for
// our server and, in the same run, for a reference server written with the
// official MCP TypeScript SDK (tests/e2e/mcp_sdk/reference_server.mjs, which
// needs the SDK installed there: ctest -R mcp_sdk.install).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../unit/mcp/bridge_definition.hpp"
#include "json/record.hpp"
#include "support/http_client.hpp"
#include "mcp/commands.hpp"
#include "mcp/config.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/state.hpp"
#include "shell/headless/headless.hpp"

extern char** environ;

namespace {

using namespace selka;
using namespace selka::mcp::testing;
using selka::testing::Connection;
using selka::testing::Headers;
using selka::testing::free_port;
using selka::testing::request;
using Clock = std::chrono::steady_clock;

constexpr std::string_view PING = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view CALL =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_my_status","arguments":{}}})";
// What every reply must hold: the ping's empty result, or the page's answer
// (both pages answer {"status":"online",...} as indented text).
constexpr std::string_view PONG = R"("result":{})";
constexpr std::string_view ANSWERED = R"(\"status\": \"online\")";

struct Options {
  double seconds = 3.0;
  std::vector<int> connections = {1, 16, 64};
  bool reference = true;
};

struct Result {
  double per_second = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0;
  std::size_t failures = 0;
};

// Every connection sends the same request again as soon as its reply is in.
Result load(std::uint16_t port, std::string_view body, std::string_view expected, int connections, double seconds) {
  Headers headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                     {"Authorization", "Bearer " + std::string(TOKEN)},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  const std::string raw = request("POST", "/mcp", headers, body);
  std::atomic<bool> measuring{false}, done{false};
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<std::size_t> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Connection c(port);
      auto& mine = latencies[i];
      mine.reserve(1 << 16);
      while (!done.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        if (!c.send(raw)) {
          ++failures;
          return;
        }
        auto reply = c.read();
        if (!reply || reply->status != 200 || reply->body.find(expected) == std::string::npos) {
          ++failures;
          return;
        }
        if (measuring.load(std::memory_order_relaxed))
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  measuring = true;
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  done = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.failures = failures;
  if (all.empty()) return r;
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  r.per_second = all.size() / elapsed;
  r.p50_us = at(0.50);
  r.p90_us = at(0.90);
  r.p99_us = at(0.99);
  return r;
}

bool wait_for_listener(std::uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    if (Connection(port).connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The reference server as a child process; killed when this goes away.
class Reference {
 public:
  Reference(std::uint16_t port, const std::string& sdk_dir, const std::string& fixture) {
    const std::string script = sdk_dir + "/reference_server.mjs";
    const std::string port_text = std::to_string(port);
    const std::string token(TOKEN);
    std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(port_text.c_str()), const_cast<char*>(token.c_str()),
                               const_cast<char*>(fixture.c_str()), nullptr};
    if (posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Reference() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--seconds=")) o.seconds = std::atof(argv[i] + 10);
    else if (a == "--no-reference") o.reference = false;
    else if (a.starts_with("--connections=")) {
      o.connections.clear();
      std::string list(a.substr(14));
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        o.connections.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--seconds=N] [--connections=1,16,64] [--no-reference]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("selka-mcp-load-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

  // The program's bridge on the headless shell, with a page in "main" that
  // answers every tool call as soon as it hears of it.
  shell::headless::HeadlessBackend backend;
  shell::AppDefinition def = mcp::testing::bridge_definition(mcp::testing::MainPage::Trusted);
  std::thread main_thread([&] { (void)backend.run(std::move(def)); });
  if (!backend.wait_ready()) return 1;
  shell::ShellHandle app = backend.handle();
  backend.set_event_listener([app](const shell::headless::EventRecord& e) {
    if (e.name != "mcp-request" || !e.payload_json) return;
    auto request = json::parse(*e.payload_json);
    json::Value result = json::Value::object();
    result["status"] = "online";
    (void)mcp::mcp_response(app, request->at("id").get<std::uint64_t>(), std::move(result), false);
  });
  mcp::McpConfig settings;
  settings.is_enabled = true;
  settings.port = free_port();
  settings.token = std::string(TOKEN);
  if (auto saved = mcp::save_config(app, settings); !saved) return 1;
  if (auto started = mcp::ensure_started(app); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }

  std::unique_ptr<Reference> reference;
  std::uint16_t reference_port = 0;
  if (options.reference) {
    reference_port = free_port();
    reference = std::make_unique<Reference>(reference_port, SELKA_MCP_SDK_DIR, SELKA_TOOLS_FIXTURE);
    if (!reference->started() || !wait_for_listener(reference_port)) {
      std::fprintf(stderr, "the reference server did not start (is the SDK installed? ctest -R mcp_sdk.install)\n");
      return 1;
    }
  }

  struct Row {
    std::string server, method;
    int connections;
    Result result;
  };
  std::vector<Row> rows;
  std::printf("%-10s %-11s %6s %12s %10s %10s %10s %8s\n", "server", "method", "conns", "req/s", "p50 us", "p90 us",
              "p99 us", "failed");
  struct Method {
    const char* name;
    std::string_view body, expected;
  };
  for (auto [method, body, expected] : {Method{"ping", PING, PONG}, Method{"tools/call", CALL, ANSWERED}}) {
    for (int connections : options.connections) {
      for (auto [name, port] : {std::pair{"selka", settings.port}, std::pair{"reference", reference_port}}) {
        if (port == 0) continue;
        // The headless shell keeps every event and request for its readers;
        // they are read away as they come, so its records do not grow
        // through the measurement.
        std::atomic<bool> measured{false};
        std::thread reader([&] {
          while (!measured) {
            (void)backend.take_events();
            (void)backend.take_log();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
        Result r = load(port, body, expected, connections, options.seconds);
        measured = true;
        reader.join();
        std::printf("%-10s %-11s %6d %12.0f %10.0f %10.0f %10.0f %8zu\n", name, method, connections, r.per_second,
                    r.p50_us, r.p90_us, r.p99_us, r.failures);
        std::fflush(stdout);
        rows.push_back({name, method, connections, r});
      }
    }
  }
  if (options.reference) {
    const int widest = options.connections.back();
    for (const char* method : {"ping", "tools/call"}) {
      const Result* ours = nullptr;
      const Result* theirs = nullptr;
      for (const Row& row : rows) {
        if (row.method != method || row.connections != widest) continue;
        (row.server == "selka" ? ours : theirs) = &row.result;
      }
      if (!ours || !theirs || theirs->per_second == 0 || ours->p99_us == 0) continue;
      const double throughput = ours->per_second / theirs->per_second;
      const double tail = theirs->p99_us / ours->p99_us;
      std::printf("%s at %d connections: %.1fx the reference's throughput (goal 10x), p99 %.1fx lower (goal 10x)\n",
                  method, widest, throughput, tail);
    }
  }

  mcp::stop(app);
  backend.set_event_listener({});
  (void)backend.request_exit(0);
  main_thread.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
