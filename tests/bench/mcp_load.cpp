// Load program for the agent bridge's server, run by hand:
//   build/tests/bench/mcp_load [--seconds=N] [--connections=1,16,64] [--no-reference] [--harness]
//       [--harness-program=PATH] [--fresh]
// Measures requests per second and latency percentiles of `ping` and of
// `tools/call` (the page answers at once) over keep-alive connections, for
// our server in this process and, in the same run, for a reference server
// written with the official MCP TypeScript SDK
// (tests/e2e/mcp_sdk/reference_server.mjs, which needs the SDK installed
// there: ctest -R mcp_sdk.install). With --harness, the same rows for
// selka-harness with its scripted page (`mcp_page`, answering at once),
// driven over HTTP as an agent would, and its rate at the widest width
// against this process's (goal: at least half). --harness-program runs
// another build's selka-harness for those rows. --fresh: each client opens
// a new connection per request and asks with Connection: close, its time
// counted from before its connect. Each harness row is followed by the
// harness's own processor time per request (user and system, from
// /proc), which moves less with the machine's load than the rate does.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../unit/mcp/bridge_definition.hpp"
#include "../unit/mcp/harness_process.hpp"
#include "mcp/commands.hpp"
#include "mcp/config.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/state.hpp"
#include "mcp_load_support.hpp"
#include "backends/headless/headless.hpp"

namespace {

using namespace selka;
using namespace selka::mcp::testing;
using namespace selka::testing;

struct Options : bench::LoadOptions {
  bool harness = false;
  std::string harness_program = SELKA_HARNESS;
  bool fresh = false;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::CommandLine line;
  bench::load_options(line, o)
      .flag("--harness", o.harness)
      .value("--harness-program", "PATH", o.harness_program)
      .flag("--fresh", o.fresh)
      .parse(argc, argv);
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
  backends::headless::HeadlessBackend backend;
  shell::AppDefinition def = mcp::testing::bridge_definition(mcp::testing::MainPage::Trusted);
  std::thread main_thread([&] { (void)backend.run(std::move(def)); });
  if (!backend.wait_ready()) return 1;
  shell::ShellHandle app = backend.handle();
  backend.set_event_listener([app](const backends::headless::EventRecord& e) {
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

  bench::Child reference;
  std::uint16_t reference_port = 0;
  if (options.reference) {
    reference_port = free_port();
    reference = bench::start_reference(reference_port, TOKEN, SELKA_MCP_SDK_DIR, SELKA_TOOLS_FIXTURE);
    if (!reference.started() || !bench::wait_for_listener(reference_port)) {
      std::fprintf(stderr, "the reference server did not start (is the SDK installed? ctest -R mcp_sdk.install)\n");
      return 1;
    }
  }

  // selka-harness with a scripted page in "main" that answers every tool
  // call at once (the `mcp_page` op).
  std::unique_ptr<HarnessProcess> harness;
  std::uint16_t harness_port = 0;
  if (options.harness) {
    harness_port = free_port();
    harness = std::make_unique<HarnessProcess>(options.harness_program, home / "harness", harness_port, TOKEN);
    const std::string played = harness->started() ? harness->op(
        R"({"op":"mcp_page","answer":"now","result":{"status":"online"},"url":"https://selka.example/"})") : "";
    if (played != R"({"ok":null})" || !bench::wait_for_listener(harness_port)) {
      std::fprintf(stderr, "selka-harness did not start its agent bridge (%s)\n", played.c_str());
      return 1;
    }
  }

  std::vector<bench::LoadRow> rows;
  if (options.fresh) std::printf("a new connection per request (Connection: close)\n");
  bench::print_header();
  struct Method {
    const char* name;
    std::string_view body, expected;
  };
  for (auto [method, body, expected] : {Method{"ping", bench::PING_BODY, bench::PONG},
                                        Method{"tools/call", bench::TOOL_CALL_BODY, bench::ANSWERED}}) {
    for (int connections : options.connections) {
      for (auto [name, port] : {std::pair{"selka", settings.port}, std::pair{"harness", harness_port},
                                std::pair{"reference", reference_port}}) {
        if (port == 0) continue;
        // The headless shell keeps every event and request for its readers;
        // they are read away as they come, so its records do not grow
        // through the measurement.
        std::atomic<bool> measured{false};
        std::thread reader;
        if (port == settings.port) {
          reader = std::thread([&] {
            while (!measured) {
              (void)backend.take_events();
              (void)backend.take_log();
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          });
        } else if (port == harness_port) {
          harness->start_draining();
        }
        const double processor_before = port == harness_port ? bench::processor_seconds(harness->pid()) : 0;
        bench::LoadRow row{name, method, connections,
                           bench::load(port, TOKEN, body, expected, connections, options.seconds, options.fresh)};
        const double processor = port == harness_port ? bench::processor_seconds(harness->pid()) - processor_before : 0;
        measured = true;
        if (reader.joinable()) reader.join();
        if (port == harness_port) harness->stop_draining();
        bench::print_row(row);
        if (port == harness_port && row.result.replies > 0)
          std::printf("harness processor time per request: %.1f us\n", 1e6 * processor / row.result.replies);
        rows.push_back(std::move(row));
      }
    }
  }
  const int widest = options.connections.back();
  if (options.reference)
    for (const char* method : {"ping", "tools/call"}) bench::print_against_reference(rows, "selka", method, widest);
  if (options.harness) {
    for (const char* method : {"ping", "tools/call"}) {
      const bench::LoadResult* in_process = bench::find_row(rows, "selka", method, widest);
      const bench::LoadResult* through_harness = bench::find_row(rows, "harness", method, widest);
      if (!in_process || !through_harness || in_process->per_second == 0) continue;
      const double share = through_harness->per_second / in_process->per_second;
      std::printf("harness %s at %d connections: %.0f%% of the in-process rate (goal >= 50%%: %s)\n", method, widest,
                  100 * share, share >= 0.5 ? "met" : "MISSED");
    }
  }

  harness.reset();
  mcp::stop(app);
  backend.set_event_listener({});
  (void)backend.request_exit(0);
  main_thread.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
