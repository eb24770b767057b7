// On-demand benchmark: an agent's tool call end to end through the real
// application on GTK. The application as the GUI tests run it
// (selka_gui_app) shows in window "main" a page from a loopback server whose
// origin the test build trusts; the page answers every "mcp-request" event
// through the page command mcp_response from JavaScript. An agent sends
// `tools/call` over keep-alive HTTP connections (JSON-RPC, with the bearer
// token the application wrote to its settings file), so each call goes
// agent -> server -> event into the page -> the page's call back through the
// web-process extension -> the bridge -> the agent. In the same run, the same
// load against a reference server made with the official MCP TypeScript SDK
// (needs the SDK installed: ctest -R mcp_sdk.install). Prints requests per
// second and p50/p90/p99 per width with the machine's load average, then
// the widest width against the reference (goal: ten times its throughput
// and a fifth of its p99) and the p50 at one connection against the
// reference's (goal: no higher; an agent calls one tool at a time). That
// p50 is also put beside one bare WebKit script-message round trip (a call
// goes into the page and out of it once), measured right after by the
// bridge round-trip benchmark on the same display.
//
//   NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory xvfb-run -a build/tests/bench/mcp_window_bench
//   (options: --seconds=N, --connections=1,16,64, --no-reference)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../mcp_load_support.hpp"
#include "loopback_server.hpp"
#include "support/patience.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The web app as far as the bridge needs it: it listens for tool calls and
// answers each at once, then tells the loopback server it is listening.
constexpr const char* kPage = R"html(<!doctype html><html><body><p>agent bridge page</p><script>
selka.event.listen('mcp-request', function (event) {
  selka.core.invoke('mcp_response', { id: event.payload.id, result: { status: 'online' }, isError: false });
}).then(function () { fetch('/ready', { method: 'POST' }); });
</script></body></html>)html";

using Options = selka::bench::LoadOptions;

Options parse(int argc, char** argv) {
  Options o;
  selka::bench::CommandLine line;
  selka::bench::load_options(line, o).parse(argc, argv);
  return o;
}

// A fresh home for the application and its settings, left in the
// environment that the children inherit.
fs::path make_home() {
  std::string pattern = (fs::temp_directory_path() / "selka-mcp-window-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  const fs::path home(pattern);
  for (const char* sub : {"data", "config", "cache", "runtime"}) fs::create_directories(home / sub);
  ::chmod((home / "runtime").c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  return home;
}

// The agent bridge enabled on `port`; the application makes the token.
bool enable_bridge(const fs::path& settings, std::uint16_t port) {
  fs::create_directories(settings.parent_path());
  fs::permissions(settings.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  {
    std::ofstream out(settings);
    out << nlohmann::json{{"isEnabled", true}, {"port", port}}.dump();
    if (!out) return false;
  }
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  return true;
}

// The token as the settings file holds it once the bridge has started.
std::string token_from(const fs::path& settings) {
  std::string token;
  selka::testing::eventually([&] {
    std::ifstream in(settings);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) token = parsed.value("token", "");
    return !token.empty();
  });
  return token;
}

// The median of a bare WebKit script message's round trip, as the bridge
// round-trip benchmark prints it ("... bare <us> us ..."); 0 if it failed.
double bare_round_trip_us() {
  FILE* out = popen("'" SELKA_BRIDGE_ROUNDTRIP "' 2>/dev/null", "r");
  if (!out) return 0;
  double bare = 0;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    const std::string_view text(line);
    if (!text.starts_with("median round trip")) continue;
    if (const auto at = text.find(" bare "); at != std::string_view::npos) bare = std::atof(line + at + 6);
  }
  pclose(out);
  return bare;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const fs::path home = make_home();
  if (home.empty()) return 1;
  const fs::path settings = home / "data" / "com.drennet.selka" / "mcp.json";
  const std::uint16_t port = selka::testing::free_port();
  if (!enable_bridge(settings, port)) return 1;

  selka::gui_test::LoopbackServer site([](const selka::gui_test::HttpRequest&) {
    return selka::gui_test::HttpResponse{200, "text/html; charset=utf-8", kPage};
  });

  // The application's own output (its start-up lines) stays out of the table.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  selka::bench::Child app({SELKA_GUI_APP, "--test-main-url=" + site.origin() + "/"}, {}, &quiet);
  posix_spawn_file_actions_destroy(&quiet);
  if (!app.started()) return 1;
  auto listening = site.take([](const selka::gui_test::HttpRequest& r) { return r.target == "/ready"; },
                            selka::testing::kPatience);
  const std::string token = token_from(settings);
  if (!listening || token.empty() || !selka::bench::wait_for_listener(port)) {
    std::fprintf(stderr, "the application's page or agent bridge did not come up\n");
    return 1;
  }

  selka::bench::Child reference;
  std::uint16_t reference_port = 0;
  if (options.reference) {
    reference_port = selka::testing::free_port();
    reference = selka::bench::start_reference(reference_port, token, SELKA_MCP_SDK_DIR, SELKA_TOOLS_FIXTURE);
    if (!reference.started() || !selka::bench::wait_for_listener(reference_port)) {
      std::fprintf(stderr, "the reference server did not start (is the SDK installed? ctest -R mcp_sdk.install)\n");
      return 1;
    }
  }

  std::vector<selka::bench::LoadRow> rows;
  selka::bench::print_header();
  for (int connections : options.connections) {
    for (auto [name, to] : {std::pair{"window", port}, std::pair{"reference", reference_port}}) {
      if (to == 0) continue;
      selka::bench::LoadRow row{name, "tools/call", connections,
                                selka::bench::load(to, token, selka::bench::TOOL_CALL_BODY, selka::bench::ANSWERED,
                                                   connections, options.seconds)};
      selka::bench::print_row(row);
      rows.push_back(std::move(row));
    }
  }
  const auto* one = selka::bench::find_row(rows, "window", "tools/call", 1);
  if (options.reference) {
    selka::bench::print_against_reference(rows, "window", "tools/call", options.connections.back(), 10, 5);
    // One agent calls one tool at a time: its wait must not be longer than
    // with a server that answers by itself.
    const auto* theirs = selka::bench::find_row(rows, "reference", "tools/call", 1);
    if (one && theirs)
      std::printf("window tools/call at 1 connection: p50 %.0f us, the reference's %.0f us (goal no higher: %s)\n",
                  one->p50_us, theirs->p50_us, one->p50_us <= theirs->p50_us ? "met" : "MISSED");
  }

  // The window's own load is gone before the bare messages are timed.
  app.stop();
  if (one) {
    const double bare = bare_round_trip_us();
    if (bare > 0)
      std::printf("one tool call at 1 connection: p50 %.0f us; one bare round trip %.0f us; ratio %.2f\n",
                  one->p50_us, bare, one->p50_us / bare);
    else
      std::printf("one tool call at 1 connection: p50 %.0f us; the bare round trip could not be measured\n",
                  one->p50_us);
  }
  reference.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
