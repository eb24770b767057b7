// The GTK backend in-process, under a virtual X server: the bridge with its
// bodies and errors, frame origins, events, the main-thread queue, windows,
// dialogs, the menu, the window-state file and the tray.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "gui_support.hpp"
#include "loopback_server.hpp"
#include "runtime/runtime.hpp"
#include "backends/gtk/gtk_backend.hpp"
#include "backends/gtk/gtk_core.hpp"
#include "backends/gtk/gtk_window.hpp"
#include "backends/gtk/tray.hpp"
#include "util/paths.hpp"

namespace selka::gui_test {
namespace {

using shell::ShellHandle;
using shell::ShellWindow;

constexpr const char* kMainUrl = "selka-test://app/index.html";

std::string page(const std::string& script, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset='utf-8'><title>test</title></head><body>" + body +
         "<script>const api = window.selka.core; const ev = window.selka.event;\n"
         "async function settle(p) { try { return {ok: true, value: await p}; } catch (e) { return {ok: false, error: e}; } }\n" +
         script + "</script></body></html>";
}

// ---- the bridge ------------------------------------------------------------------

const char* kBridgeScript = R"js(
(async () => {
  const r = {};
  r.echo = await settle(api.invoke('echo', {a: 1, b: [true, null, 'x'], u: 'é\u2028'}));
  r.echoAsync = await settle(api.invoke('echo_async', {n: 2}));
  r.noArgs = await settle(api.invoke('echo'));
  r.view = await settle(api.invoke('byte_count', new Uint8Array([1, 2, 3, 4, 5]).subarray(1)));
  r.buffer = await settle(api.invoke('byte_count', new ArrayBuffer(7)));
  r.bytesToJson = await settle(api.invoke('echo', new Uint8Array([1])));
  r.unknown = await settle(api.invoke('no_such_command', {}));
  r.failing = await settle(api.invoke('fail', {}));
  r.dropped = await settle(api.invoke('drop', {}));
  r.refused = await settle(api.invoke('forbidden', {}));
  r.refusedHuge = await settle(api.invokeJson('forbidden', '{'));
  r.malformed = await settle(api.invokeJson('echo', '{"a": 1,'));
  r.trailing = await settle(api.invokeJson('echo', '{} {}'));
  r.nulTrailing = await settle(api.invokeJson('echo', '{}\u0000{"a":1}'));
  r.nulInside = await settle(api.invoke('echo', {s: 'a\u0000b'}));
  r.deep = await settle(api.invokeJson('echo', '['.repeat(100000) + ']'.repeat(100000)));
  r.huge = await settle(api.invoke('echo', {s: 'x'.repeat(10 * 1024 * 1024)}));
  r.hugeBytes = await settle(api.invoke('byte_count', new Uint8Array(9 * 1024 * 1024)));
  r.bigint = await settle(api.invoke('echo', {n: 1n}));
  r.badName = await settle(api.invoke(42, {}));
  r.whoami = await settle(api.invoke('whoami'));
  const many = [];
  for (let i = 0; i < 10000; i++) many.push(api.invoke('echo', {i}));
  const settled = await Promise.allSettled(many);
  r.manyAnswered = settled.filter((x, i) => x.status === 'fulfilled' && x.value.i === i).length;
  r.afterFlood = await settle(api.invoke('echo', {still: 'alive'}));
  r.userAgent = navigator.userAgent;
  await api.invoke('report', {kind: 'bridge', results: r});
})();
)js";

const char* kFrameScript = R"js(
settle(api.invoke('whoami')).then(r => api.invoke('report', {kind: 'frame', whoami: r}));
)js";

TEST(GtkBridge, CallsAnswersErrorsAndFrameOrigins) {
  Reports reports;
  auto def = test_app(kMainUrl,
                      {{"/index.html", page(kBridgeScript, "<iframe src='selka-test://other/frame.html'></iframe>")},
                       {"/frame.html", page(kFrameScript)}},
                      reports);
  std::vector<std::string> checked_origins;
  std::mutex origins_m;
  def.check_command = [&](const shell::CommandCall& call) -> std::optional<std::string> {
    if (call.command == "whoami") {
      std::lock_guard lock(origins_m);
      checked_origins.push_back(call.origin);
    }
    if (call.command == "forbidden") return "Command " + call.command + " not allowed by ACL";
    return std::nullopt;
  };
  backends::gtk::GtkBackend backend;
  Json bridge, frame;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    if (auto r = reports.take_kind("bridge")) bridge = (*r)["results"];
    if (auto r = reports.take_kind("frame")) frame = (*r)["whoami"];
    on_main(app, [] { return save_screenshot(results_dir() / "backend-bridge.png"); });
    app->exit(0);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
  ASSERT_TRUE(bridge.is_object()) << "the page never reported";

  auto ok = [&](const char* key) { return bridge[key]["ok"] == true; };
  auto error = [&](const char* key) { return bridge[key].value("error", Json()).is_string() ? bridge[key]["error"].get<std::string>() : std::string("<no error>"); };
  EXPECT_TRUE(ok("echo"));
  EXPECT_EQ(bridge["echo"]["value"], (Json{{"a", 1}, {"b", {true, nullptr, "x"}}, {"u", "é\u2028"}}));
  EXPECT_EQ(bridge["echoAsync"]["value"], (Json{{"n", 2}}));
  EXPECT_EQ(bridge["noArgs"]["value"], Json::object());
  EXPECT_EQ(bridge["view"]["value"], 4);
  EXPECT_EQ(bridge["buffer"]["value"], 7);
  EXPECT_EQ(bridge["bytesToJson"]["value"], nullptr);  // a byte body carries no JSON arguments
  EXPECT_EQ(error("unknown"), "Command no_such_command not found");
  EXPECT_EQ(error("failing"), "it failed on purpose");
  EXPECT_EQ(error("dropped"), "the command ended without an answer");
  EXPECT_EQ(error("refused"), "Command forbidden not allowed by ACL");
  EXPECT_EQ(error("refusedHuge"), "Command forbidden not allowed by ACL");
  EXPECT_TRUE(error("malformed").starts_with("invalid JSON in the arguments of command `echo`: ")) << error("malformed");
  EXPECT_TRUE(error("trailing").starts_with("invalid JSON in the arguments of command `echo`: ")) << error("trailing");
  // Every byte of the page's text reaches the app, a NUL and what follows it
  // included; a NUL inside a value travels escaped.
  EXPECT_TRUE(error("nulTrailing").starts_with("invalid JSON in the arguments of command `echo`: "))
      << error("nulTrailing");
  EXPECT_EQ(bridge["nulInside"]["value"], (Json{{"s", std::string("a\0b", 3)}}));
  EXPECT_TRUE(error("deep").starts_with("invalid JSON in the arguments of command `echo`: ")) << error("deep");
  EXPECT_TRUE(error("huge").starts_with("the arguments of command `echo` are too large: ")) << error("huge");
  EXPECT_TRUE(error("hugeBytes").starts_with("the arguments of command `byte_count` are too large: 9437184 bytes"))
      << error("hugeBytes");
  EXPECT_TRUE(error("bigint").starts_with("invalid arguments: ")) << error("bigint");
  EXPECT_EQ(error("badName"), "invalid command name: expected a non-empty string");
  EXPECT_EQ(bridge["whoami"]["value"], (Json{{"origin", "selka-test://app"}, {"window", "main"}}));
  EXPECT_EQ(bridge["manyAnswered"], 10000);
  EXPECT_EQ(bridge["afterFlood"]["value"], (Json{{"still", "alive"}}));
  EXPECT_EQ(bridge["userAgent"], "selka2");

  // The iframe's calls carry its own origin, not the top page's.
  EXPECT_EQ(frame["value"], (Json{{"origin", "selka-test://other"}, {"window", "main"}}));
  std::lock_guard lock(origins_m);
  EXPECT_EQ(std::count(checked_origins.begin(), checked_origins.end(), "selka-test://other"), 1);
  EXPECT_EQ(std::count(checked_origins.begin(), checked_origins.end(), "selka-test://app"), 1);
}

// ---- events ------------------------------------------------------------------------

const char* kEventScript = R"js(
let pings = 0;
let unlistenPing = null;
(async () => {
  unlistenPing = await ev.listen('ping', e => {
    pings++;
    api.invoke('report', {kind: 'ping', name: e.name, payload: e.payload, pings});
  });
  await ev.listen('stop', () => { unlistenPing(); api.invoke('report', {kind: 'stopped'}); });
  await ev.listen('probe', () => api.invoke('report', {kind: 'probe', pings}));
  const thrower = () => { throw new Error('a broken listener'); };
  await ev.listen('probe', thrower);
  await ev.listen('probe', () => api.invoke('report', {kind: 'probe-after-thrower'}));
  api.invoke('report', {kind: 'events-ready'});
})();
)js";

TEST(GtkEvents, SendBroadcastAndUnlisten) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page(kEventScript)}}, reports);
  backends::gtk::GtkBackend backend;
  std::vector<Json> pings;
  std::optional<Json> probe, after_thrower, stopped;
  Status missing;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    if (!reports.take_kind("events-ready")) {
      app->exit(1);
      return;
    }
    EXPECT_TRUE(app.send_window_event("main", "ping", R"({"n":1,"s":"</script>\u2028'\""})"));
    if (auto p = reports.take_kind("ping")) pings.push_back(*p);
    EXPECT_TRUE(app.broadcast_event("ping"));
    if (auto p = reports.take_kind("ping")) pings.push_back(*p);
    EXPECT_TRUE(app.send_window_event("main", "stop"));
    stopped = reports.take_kind("stopped");
    EXPECT_TRUE(app.send_window_event("main", "ping", R"({"n":2})"));
    EXPECT_TRUE(app.send_window_event("main", "probe"));
    probe = reports.take_kind("probe");
    after_thrower = reports.take_kind("probe-after-thrower");
    missing = app.send_window_event("no-such-window", "ping");
    app->exit(0);
  });
  ASSERT_TRUE(result);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0]["name"], "ping");
  EXPECT_EQ(pings[0]["payload"], (Json{{"n", 1}, {"s", "</script>\u2028'\""}}));
  EXPECT_EQ(pings[1]["payload"], nullptr);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(probe);
  // The ping after unlisten reached no listener; events arrive in order, so
  // its report would have come before the probe's.
  EXPECT_EQ((*probe)["pings"], 2);
  EXPECT_TRUE(reports.all().empty()) << reports.all().front().dump();
  EXPECT_TRUE(after_thrower) << "a throwing listener kept the next one from running";
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window not found");
}

const char* kBurstScript = R"js(
window.seen = [];
(async () => {
  await ev.listen('tick', e => seen.push(e.payload.n));
  await ev.listen('done', e => api.invoke('report', {
    kind: 'burst', seen, payload: e.payload, dispatcher: typeof window.__selka_event,
    globals: Object.getOwnPropertyNames(window).filter(n => n.startsWith('__selka'))}));
  api.invoke('report', {kind: 'burst-ready'});
})();
)js";

// Events sent together reach the page as one batch: whole, in order, with a
// script the program runs between them in its place, and without a global
// through which the page could feed itself events.
TEST(GtkEvents, ABurstArrivesWholeAndInOrderAroundAScript) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page(kBurstScript)}}, reports);
  backends::gtk::GtkBackend backend;
  std::optional<Json> burst;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    if (!reports.take_kind("burst-ready")) {
      app->exit(1);
      return;
    }
    auto main = app.get_window("main");
    ASSERT_TRUE(main);
    for (int n = 0; n < 200; ++n) {
      if (n == 100) {
        EXPECT_TRUE(main->eval("seen.push('script')"));
      }
      EXPECT_TRUE(app.send_window_event("main", "tick", "{\"n\":" + std::to_string(n) + "}"));
    }
    EXPECT_TRUE(app.send_window_event("main", "done", R"({"text":"é\u0000\u2028</script>","list":[1,null]})"));
    burst = reports.take_kind("burst");
    app->exit(0);
  });
  ASSERT_TRUE(result);
  ASSERT_TRUE(burst);
  Json expected = Json::array();
  for (int n = 0; n < 200; ++n) {
    if (n == 100) expected.push_back("script");
    expected.push_back(n);
  }
  EXPECT_EQ((*burst)["seen"], expected);
  EXPECT_EQ((*burst)["payload"], (Json{{"text", std::string("é\0\u2028</script>", 15)}, {"list", {1, nullptr}}}));
  EXPECT_EQ((*burst)["dispatcher"], "undefined");
  EXPECT_EQ((*burst)["globals"], Json::array());
}

// ---- the main-thread queue -----------------------------------------------------------

// Everything that reached the app's permission check, as (command, origin).
struct Arrivals {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> calls;

  void hook(shell::AppDefinition& def) {
    def.check_command = [this](const shell::CommandCall& call) -> std::optional<std::string> {
      std::lock_guard lock(m);
      calls.emplace_back(call.command, call.origin);
      return std::nullopt;
    };
  }
  std::vector<std::string> origins_of(const std::string& command) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& [c, origin] : calls)
      if (c == command) out.push_back(origin);
    return out;
  }
};

// ---- the page line -----------------------------------------------------------

// Waits for main's line to a document other than the one `not_this` served.
std::shared_ptr<shell::PageLine> line_appears(ShellHandle app, const std::shared_ptr<shell::PageLine>& not_this) {
  std::shared_ptr<shell::PageLine> line;
  eventually(app, [&] {
    line = app.page_line("main");
    return line && line != not_this;
  });
  return line;
}

const char* kLinePageScript = R"js(
(async () => {
await ev.listen('line-ping', e => api.invoke('report', {kind: 'line-ping', payload: e.payload}));
await ev.listen('go', async () => {
  const r = {};
  r.echo = await settle(api.invoke('line_echo', {a: 1, u: 'é\u2028'}));
  r.nulInside = await settle(api.invoke('line_echo', {s: 'a\u0000b'}));
  r.nulTrailing = await settle(api.invokeJson('line_echo', '{}\u0000{"a":1}'));
  r.malformed = await settle(api.invokeJson('line_echo', '{"a": 1,'));
  r.dropped = await settle(api.invoke('line_drop', {}));
  r.big = await settle(api.invoke('line_echo', {s: 'x'.repeat(3 * 1024 * 1024)}));
  const many = [];
  for (let i = 0; i < 2000; i++) many.push(api.invoke('line_echo', {i}));
  const settled = await Promise.allSettled(many);
  r.manyAnswered = settled.filter((x, i) => x.status === 'fulfilled' && x.value.i === i).length;
  r.plain = await settle(api.invoke('echo', {still: 'messages'}));
  r.big.value = r.big.ok ? r.big.value.s.length : r.big.error;
  // Not awaited one by one: each pair must reach the app in the order made.
  await Promise.all([api.invoke('block_main', {tag: 'block'}), api.invoke('echo', {tag: 'message-first'}),
                     api.invoke('line_echo', {tag: 'line-second'})]);
  await Promise.all([api.invoke('line_echo', {tag: 'slow-check'}), api.invoke('echo', {tag: 'message-after-line'})]);
  api.invoke('report', {kind: 'line-calls', results: r});
});
await ev.listen('leave', () => { location.href = 'selka-test://other/away.html'; });
api.invoke('report', {kind: 'line-ready'});
})();
)js";

const char* kLineAwayScript = R"js(
(async () => {
await ev.listen('line-ping', e => api.invoke('report', {kind: 'away-heard', payload: e.payload}));
await ev.listen('back', () => { location.href = 'selka-test://app/index.html'; });
const call = await settle(api.invoke('line_echo', {a: 2}));
api.invoke('report', {kind: 'away-ready', call});
})();
)js";

// A document the program may serve over a line gets one: the runtime's
// events reach it in order, and its calls of the line's commands run off the
// main thread with the same checks and answers as by message. Another
// document in the window (here one of an origin the line's command refuses)
// has none, the last one's is closed, and the next trusted document gets a
// new one.
TEST(GtkLine, ADocumentsLineCarriesEventsAndCallsAndEndsWithIt) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page(kLinePageScript)}, {"/away.html", page(kLineAwayScript)}},
                      reports);
  def.line_commands = {"line_echo", "line_drop"};
  auto tag_of = [](const shell::CommandCall& call) {
    return call.args && call.args->is_object() ? call.args->value("tag", std::string()) : std::string();
  };
  def.check_command = [&](const shell::CommandCall& call) -> std::optional<std::string> {
    if (call.command.starts_with("line_") && call.origin != "selka-test://app")
      return "Command " + call.command + " not allowed by ACL";
    // A line call held up here lets a later call by message overtake it,
    // unless the page keeps them in order.
    if (tag_of(call) == "slow-check") std::this_thread::sleep_for(150ms);
    return std::nullopt;
  };
  std::atomic<int> line_calls_on_main{0}, line_calls_elsewhere{0};
  std::mutex order_m;
  std::vector<std::string> order;
  def.dispatch_command = [&, plain = def.dispatch_command](shell::CommandCall call) {
    if (const std::string tag = tag_of(call); !tag.empty()) {
      std::lock_guard lock(order_m);
      order.push_back(tag);
    }
    if (call.command == "block_main") {
      // The main thread is busy: a line call made after a call by message
      // would be dispatched first, unless the page keeps them in order.
      std::this_thread::sleep_for(150ms);
      call.reply.resolve_json("null");
      return true;
    }
    if (!call.command.starts_with("line_")) return plain(std::move(call));
    (call.app->is_main_thread() ? line_calls_on_main : line_calls_elsewhere)++;
    if (call.command == "line_echo") call.reply.resolve_json(call.args ? call.args->dump() : "null");
    return true;  // line_drop lets its reply go unanswered
  };
  backends::gtk::GtkBackend backend;
  std::shared_ptr<shell::PageLine> first, second;
  std::optional<Json> ping, calls, away, after_leaving;
  bool first_closed = false, none_while_away = false;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    if (!reports.take_kind("line-ready") || !(first = line_appears(app, nullptr))) {
      app->exit(1);
      return;
    }
    EXPECT_TRUE(first->send_event("line-ping", R"({"n":1,"s":"</script>\u2028"})"));
    ping = reports.take_kind("line-ping");
    EXPECT_TRUE(app.send_window_event("main", "go"));
    calls = reports.take_kind("line-calls");

    EXPECT_TRUE(app.send_window_event("main", "leave"));
    away = reports.take_kind("away-ready");
    first_closed = eventually(app, [&] { return !first->send_event("line-ping", R"({"n":2})"); });
    none_while_away = app.page_line("main") == nullptr;
    EXPECT_TRUE(app.send_window_event("main", "back"));
    if (reports.take_kind("line-ready")) second = line_appears(app, first);
    after_leaving = reports.take_kind("away-heard", 300ms);
    app->exit(0);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
  ASSERT_TRUE(first) << "the page never got a line";
  EXPECT_EQ(first->origin(), "selka-test://app");
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["payload"], (Json{{"n", 1}, {"s", "</script>\u2028"}}));

  ASSERT_TRUE(calls) << "the page never reported its line calls";
  const Json& r = (*calls)["results"];
  auto error = [&](const char* key) { return r[key].value("error", Json()).is_string() ? r[key]["error"].get<std::string>() : std::string("<no error>"); };
  EXPECT_EQ(r["echo"]["value"], (Json{{"a", 1}, {"u", "é\u2028"}}));
  EXPECT_EQ(r["nulInside"]["value"], (Json{{"s", std::string("a\0b", 3)}}));
  EXPECT_TRUE(error("nulTrailing").starts_with("invalid JSON in the arguments of command `line_echo`: "))
      << error("nulTrailing");
  EXPECT_TRUE(error("malformed").starts_with("invalid JSON in the arguments of command `line_echo`: "))
      << error("malformed");
  EXPECT_EQ(error("dropped"), "the command ended without an answer");
  EXPECT_EQ(r["big"]["value"], 3 * 1024 * 1024);  // past the line's limit: by message, same answer
  EXPECT_EQ(r["manyAnswered"], 2000);
  EXPECT_EQ(r["plain"]["value"], (Json{{"still", "messages"}}));
  // Every line call that reached dispatch came over the line (the two with
  // broken bodies, and the away page's refused call, never reached it), but
  // the big one and the one made while a call by message was unanswered.
  EXPECT_EQ(line_calls_elsewhere.load(), 3 + 2000 + 1);
  EXPECT_EQ(line_calls_on_main.load(), 2);
  {
    std::lock_guard lock(order_m);
    EXPECT_EQ(order, (std::vector<std::string>{"block", "message-first", "line-second", "slow-check",
                                                "message-after-line"}));
  }

  ASSERT_TRUE(away);
  EXPECT_EQ((*away)["call"]["error"], "Command line_echo not allowed by ACL");
  EXPECT_TRUE(first_closed) << "the first document's line outlived it";
  EXPECT_TRUE(none_while_away) << "a document that may not call the line's commands got a line";
  EXPECT_FALSE(after_leaving) << "the first document's line reached the next document";
  ASSERT_TRUE(second) << "the trusted document loaded again got no line";
  EXPECT_EQ(second->origin(), "selka-test://app");
}

const char* kSameDocumentScript = R"js(
(async () => {
await ev.listen('line-ping', e => api.invoke('report', {kind: 'line-ping', payload: e.payload, at: location.href}));
await ev.listen('go', async () => {
  const r = {};
  // The document moves within itself: its calls, its line and its events
  // stay. A hash longer than a frame of the line may be does not matter:
  // a call does not carry its document's address over the line.
  // (The test scheme's documents may change only their query this way.)
  history.pushState(null, '', '?q=1');
  r.pushed = await settle(api.invoke('line_echo', {tag: 'pushed'}));
  r.pushedWhoami = await settle(api.invoke('whoami'));
  history.replaceState(null, '', '?q=2');
  r.replaced = await settle(api.invoke('line_echo', {tag: 'replaced'}));
  location.hash = 'x'.repeat(9 * 1024 * 1024);
  r.long = await settle(api.invoke('line_echo', {tag: 'long'}));
  location.hash = 'short';
  r.big = await settle(api.invoke('line_echo', {tag: 'big', s: 'x'.repeat(2 * 1024 * 1024)}));
  api.invoke('report', {kind: 'moved-calls', results: r});
});
api.invoke('report', {kind: 'line-ready'});
})();
)js";

// Same-document navigations (a hash, pushState, replaceState) keep the
// document's calls, its line and its events; a body past the line's limit
// goes by message with the same answer, and the line stays.
TEST(GtkLine, SameDocumentNavigationsKeepCallsLineAndEvents) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page(kSameDocumentScript)}}, reports);
  def.line_commands = {"line_echo"};
  Arrivals arrivals;
  arrivals.hook(def);
  std::mutex ways_m;
  std::vector<std::pair<std::string, bool>> ways;  // tag, dispatched on the main thread
  def.dispatch_command = [&, plain = def.dispatch_command](shell::CommandCall call) {
    if (call.command != "line_echo") return plain(std::move(call));
    {
      std::lock_guard lock(ways_m);
      ways.emplace_back(call.args->value("tag", ""), call.app->is_main_thread());
    }
    call.reply.resolve_json(Json{{"tag", call.args->value("tag", "")}}.dump());
    return true;
  };
  backends::gtk::GtkBackend backend;
  std::shared_ptr<shell::PageLine> line, after;
  std::optional<Json> calls, ping;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    if (!reports.take_kind("line-ready") || !(line = line_appears(app, nullptr))) {
      app->exit(1);
      return;
    }
    EXPECT_TRUE(app.send_window_event("main", "go"));
    calls = reports.take_kind("moved-calls");
    after = app.page_line("main");
    EXPECT_TRUE(line->send_event("line-ping", R"({"n":1})"));
    ping = reports.take_kind("line-ping");
    app->exit(0);
  });
  ASSERT_TRUE(result);
  ASSERT_TRUE(line) << "the page never got a line";
  ASSERT_TRUE(calls) << "the page never reported its calls";
  const Json& r = (*calls)["results"];
  for (const char* tag : {"pushed", "replaced", "long", "big"})
    EXPECT_EQ(r[tag], (Json{{"ok", true}, {"value", {{"tag", tag}}}})) << tag;
  EXPECT_EQ(r["pushedWhoami"]["value"]["origin"], "selka-test://app");
  {
    std::lock_guard lock(ways_m);
    EXPECT_EQ(ways, (std::vector<std::pair<std::string, bool>>{
                        {"pushed", false}, {"replaced", false}, {"long", false}, {"big", true}}));
  }
  for (const std::string& origin : arrivals.origins_of("line_echo")) EXPECT_EQ(origin, "selka-test://app");
  EXPECT_EQ(after, line) << "a same-document navigation ended the line";
  ASSERT_TRUE(ping) << "an event over the line did not reach the page after it moved";
  EXPECT_EQ((*ping)["payload"], (Json{{"n", 1}}));
  EXPECT_EQ((*ping)["at"], "selka-test://app/index.html?q=2#short");
}

// Calls each name of `names` (defined before it) by message with a JSON
// body, with JSON text and with bytes, then the two probes by their plain
// names, once the line is open.
const char* kNulNameScript = R"js(
(async () => {
await ev.listen('go', async () => {
  const r = {names: []};
  for (const name of names)
    r.names.push({object: await settle(api.invoke(name, {})), json: await settle(api.invokeJson(name, '{}')),
                  bytes: await settle(api.invoke(name, new Uint8Array([1])))});
  r.whoami = await settle(api.invoke('whoami', {}));
  r.lineWhoami = await settle(api.invoke('line_whoami', {}));
  api.invoke('report', {kind: 'nul-names', results: r});
});
api.invoke('report', {kind: 'line-ready'});
})();
)js";

// A name is the page's string whole: one holding a NUL (or a lone
// surrogate, which reaches the app as U+FFFD) names no command, however
// it starts. It gets the answer of any unknown name, which shows all of it,
// by message and where the name before the NUL is one of the line's, and
// neither command runs.
TEST(GtkLine, ANameHoldingNulNamesNoCommand) {
  struct Case {
    const char* literal;  // the name in the page's script
    std::string name;     // as the app's check sees it
  };
  const std::vector<Case> cases = {
      {R"('whoami\u0000secret')", std::string("whoami\0secret", 13)},
      {R"('\u0000whoami')", std::string("\0whoami", 7)},
      {R"('whoami\u0000')", std::string("whoami\0", 7)},
      {R"('line_whoami\u0000secret')", std::string("line_whoami\0secret", 18)},
      {R"('\u0000line_whoami')", std::string("\0line_whoami", 12)},
      {R"('line_whoami\u0000')", std::string("line_whoami\0", 12)},
      {R"('whoami\ud800')", "whoami\uFFFD"},
      {R"('line_\udc00whoami')", "line_\uFFFDwhoami"},
  };
  std::string names = "const names = [";
  for (const auto& c : cases) names += std::string(c.literal) + ", ";
  names += "];\n";
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page(names + kNulNameScript)}}, reports);
  def.line_commands = {"line_whoami"};
  // As the app's permission check: a name it does not list is refused.
  std::mutex m;
  std::vector<std::string> checked;
  std::vector<std::pair<std::string, bool>> ran;  // command, on the main thread
  def.check_command = [&](const shell::CommandCall& call) -> std::optional<std::string> {
    std::lock_guard lock(m);
    checked.push_back(call.command);
    if (call.command == "report" || call.command == "whoami" || call.command == "line_whoami") return std::nullopt;
    return "Command " + call.command + " not allowed by ACL";
  };
  def.dispatch_command = [&, plain = def.dispatch_command](shell::CommandCall call) {
    if (call.command.find("whoami") != std::string::npos) {
      std::lock_guard lock(m);
      ran.emplace_back(call.command, call.app->is_main_thread());
    }
    if (call.command != "line_whoami") return plain(std::move(call));
    call.reply.resolve_json(Json{{"origin", call.origin}}.dump());
    return true;
  };
  backends::gtk::GtkBackend backend;
  std::shared_ptr<shell::PageLine> line;
  std::optional<Json> report;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    if (!reports.take_kind("line-ready") || !(line = line_appears(app, nullptr))) {
      app->exit(1);
      return;
    }
    EXPECT_TRUE(app.send_window_event("main", "go"));
    report = reports.take_kind("nul-names");
    app->exit(0);
  });
  ASSERT_TRUE(result);
  ASSERT_TRUE(line) << "the page never got a line";
  ASSERT_TRUE(report) << "the page never reported its calls";
  const Json& r = (*report)["results"];
  ASSERT_EQ(r["names"].size(), cases.size()) << r.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].literal);
    for (const char* way : {"object", "json", "bytes"})
      EXPECT_EQ(r["names"][i][way], (Json{{"ok", false}, {"error", "Command " + cases[i].name + " not allowed by ACL"}}))
          << way;
    std::lock_guard lock(m);
    EXPECT_EQ(std::count(checked.begin(), checked.end(), cases[i].name), 3);
  }
  // The probes answer by their plain names: the one of the line over it.
  EXPECT_EQ(r["whoami"]["value"]["origin"], "selka-test://app");
  EXPECT_EQ(r["lineWhoami"]["value"]["origin"], "selka-test://app");
  std::lock_guard lock(m);
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, bool>>{{"whoami", true}, {"line_whoami", false}}));
}

// ---- a document's own page API -------------------------------------------------

// An untrusted document keeps the functions of an empty frame it made (their
// window object made on first use), then sends that frame to a trusted page.
const char* kKeepingScript = R"js(
const f = document.createElement('iframe');
document.body.append(f);
const kept = f.contentWindow.selka;
f.onload = async () => {
  const r = {};
  r.invoke = await settle(kept.core.invoke('kept_call', {}));
  r.invokeJson = await settle(kept.core.invokeJson('kept_call', '{}'));
  r.bytes = await settle(kept.core.invoke('kept_call', new Uint8Array([1])));
  r.own = await settle(api.invoke('whoami'));
  api.invoke('report', {kind: 'kept', results: r});
};
f.src = 'selka-test://app/target.html';
)js";

const char* kTargetScript = R"js(
settle(api.invoke('whoami')).then(r => api.invoke('report', {kind: 'target', whoami: r}));
)js";

// A page-API function belongs to the document it was installed into: once
// its frame shows another document, a call through it is refused in the
// page and nothing reaches the app, while the new document's own functions
// call with its origin.
TEST(GtkDocuments, AFunctionKeptFromAnEarlierDocumentIsRefusedInThePage) {
  struct Case {
    const char* name;
    const char* main_url;
  };
  const Case cases[] = {
      {"an untrusted top-level page", "selka-test://other/keeper.html"},
      {"an untrusted frame inside the trusted page", "selka-test://app/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    auto def = test_app(c.main_url,
                        {{"/index.html", page("", "<iframe src='selka-test://other/keeper.html'></iframe>")},
                         {"/keeper.html", page(kKeepingScript)},
                         {"/target.html", page(kTargetScript)}},
                        reports);
    Arrivals arrivals;
    arrivals.hook(def);
    backends::gtk::GtkBackend backend;
    std::optional<Json> kept, target;
    auto result = run_app(backend, def, [&](ShellHandle app) {
      kept = reports.take_kind("kept");
      target = reports.take_kind("target");
      app->exit(0);
    });
    ASSERT_TRUE(result);
    ASSERT_TRUE(kept) << "the keeping page never reported";
    const Json& r = (*kept)["results"];
    const Json refused = {{"ok", false}, {"error", "the calling document is no longer shown in its frame"}};
    EXPECT_EQ(r["invoke"], refused);
    EXPECT_EQ(r["invokeJson"], refused);
    EXPECT_EQ(r["bytes"], refused);
    EXPECT_EQ(arrivals.origins_of("kept_call"), std::vector<std::string>()) << "a kept function reached the app";
    EXPECT_EQ(r["own"]["value"]["origin"], "selka-test://other");
    ASSERT_TRUE(target) << "the trusted page in the frame never reported";
    EXPECT_EQ((*target)["whoami"]["value"]["origin"], "selka-test://app");
  }
}

const char* kReturningScript = R"js(
addEventListener('pageshow', e => api.invoke('report', {kind: 'shown', persisted: e.persisted}));
(async () => {
  await ev.listen('ping', async e => api.invoke('report', {
    kind: 'trusted-heard', payload: e.payload, whoami: await settle(api.invoke('whoami')),
    line: await settle(api.invoke('line_echo', {n: e.payload.n}))}));
  await ev.listen('leave', () => { location.href = 'selka-test://other/left.html'; });
})();
)js";

// The page that was left: it answers every event with a call of its own,
// and sends the window back.
const char* kLeftScript = R"js(
(async () => {
  const heard = e => api.invoke('left_call', {event: e.name});
  await ev.listen('ping', heard);
  await api.invoke('report', {kind: 'left-ready'});
  history.back();
})();
)js";

// Back from an untrusted page to the trusted one, the window's events, calls
// and line are the trusted document's alone, whether the engine shows it
// again from memory or loads it anew: the page that was left hears nothing
// and calls nothing.
TEST(GtkDocuments, BackToTheTrustedPageTheLeftPageNeitherHearsNorCalls) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page(kReturningScript)}, {"/left.html", page(kLeftScript)}},
                      reports);
  def.line_commands = {"line_echo"};
  def.dispatch_command = [plain = def.dispatch_command](shell::CommandCall call) {
    if (call.command != "line_echo") return plain(std::move(call));
    call.reply.resolve_json(call.args->dump());
    return true;
  };
  Arrivals arrivals;
  arrivals.hook(def);
  backends::gtk::GtkBackend backend;
  std::shared_ptr<shell::PageLine> first, second;
  std::optional<Json> left, shown_again, heard, heard_by_line;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    if (!reports.take_kind("shown") || !(first = line_appears(app, nullptr))) {
      app->exit(1);
      return;
    }
    EXPECT_TRUE(app.send_window_event("main", "leave"));
    left = reports.take_kind("left-ready");
    shown_again = reports.take_kind("shown");
    EXPECT_TRUE(app.send_window_event("main", "ping", R"({"n":1})"));
    heard = reports.take_kind("trusted-heard");
    if ((second = line_appears(app, first)) && second->send_event("ping", R"({"n":2})"))
      heard_by_line = reports.take_kind("trusted-heard");
    // A popup's web view is made the same way as main's.
    shell::WindowSettings popup;
    popup.label = "call-popup";
    popup.url = "selka-test://app/popup.html";
    popup.visible = false;
    EXPECT_TRUE(app->create_window(popup));
    for (const char* label : {"main", "call-popup"})
      EXPECT_FALSE(on_main(app, [&] {
        auto window = backends::gtk::gtk_core_of(app)->find_window(label);
        return !window || webkit_settings_get_enable_page_cache(webkit_web_view_get_settings(window->web_view()));
      })) << label << " keeps pages for back and forward";
    app->exit(0);
  });
  ASSERT_TRUE(result);
  ASSERT_TRUE(left) << "the untrusted page never loaded";
  ASSERT_TRUE(shown_again) << "the trusted page was not shown again";
  EXPECT_EQ(arrivals.origins_of("left_call"), std::vector<std::string>()) << "the page that was left still hears";
  ASSERT_TRUE(heard) << "the trusted page shown again did not hear an event";
  EXPECT_EQ((*heard)["payload"], (Json{{"n", 1}}));
  EXPECT_EQ((*heard)["whoami"]["value"]["origin"], "selka-test://app");
  EXPECT_EQ((*heard)["line"], (Json{{"ok", true}, {"value", {{"n", 1}}}}));
  ASSERT_TRUE(second) << "the trusted page shown again got no line";
  EXPECT_EQ(second->origin(), "selka-test://app");
  ASSERT_TRUE(heard_by_line) << "an event over the new line did not reach the trusted page";
  EXPECT_EQ((*heard_by_line)["payload"], (Json{{"n", 2}}));
  EXPECT_EQ(arrivals.origins_of("left_call"), std::vector<std::string>());
}

// ---- a document going away calls with its own origin -----------------------------

// A document whose frame is on its way to the trusted page still runs: the
// next document's address is already its frame's (the load has committed)
// until that document replaces it. No call it makes in between may reach the
// app with the trusted origin. Each page below tries many times, since the
// moment is a race.
constexpr int kRaceTries = 20;

// Calls by message (JSON and bytes) and over the document's line, sent
// without waiting for their answers.
const char* kSprayScript = R"js(
function spray(core, from) {
  for (let i = 0; i < 4; i++) {
    core.invoke('probe', {from}).catch(() => {});
    core.invoke('probe', new Uint8Array([1])).catch(() => {});
    core.invoke('line_probe', {from}).catch(() => {});
  }
}
const param = name => new URLSearchParams(location.search).get(name);
)js";

// An untrusted page keeps the page API of a frame's empty first document,
// sends the frame to the trusted page and calls through the kept API in
// every task until the frame has loaded.
const char* kKeptRaceScript = R"js(
let tries = 0;
function attempt() {
  const f = document.createElement('iframe');
  document.body.append(f);
  const kept = f.contentWindow.selka.core;
  let loaded = false;
  const ticks = new MessageChannel();
  ticks.port1.onmessage = () => {
    if (loaded) return;
    spray(kept, 'kept');
    ticks.port2.postMessage(0);
  };
  f.onload = () => {
    loaded = true;
    f.remove();
    if (++tries < TRIES) setTimeout(attempt, 0);
    else api.invoke('report', {kind: 'raced', tries});
  };
  f.src = TRUSTED + '/quiet.html?try=' + tries;
  ticks.port2.postMessage(0);
}
attempt();
)js";

// An untrusted document that calls from its pagehide, unload and
// visibilitychange handlers and from a timer while it goes. With `self` it
// sends itself to the trusted page; otherwise its parent does.
const char* kLeavingScript = R"js(
for (const name of ['pagehide', 'unload']) addEventListener(name, () => spray(api, name));
document.addEventListener('visibilitychange', () => spray(api, 'visibilitychange'));
const next = TRUSTED + '/bounce.html?n=' + param('n') + '&self=' + param('self');
if (param('self') === '1') {
  setTimeout(() => {
    setInterval(() => spray(api, 'timer'), 0);
    location.href = next;
  }, 0);
} else {
  setInterval(() => spray(api, 'timer'), 1);
  parent.postMessage(next, '*');
}
)js";

// The trusted page the leaving one went to: it sends the frame back for the
// next try, or reports once all are done.
const char* kBounceScript = R"js(
const n = Number(param('n'));
if (n + 1 >= TRIES) api.invoke('report', {kind: 'bounced', n});
else if (param('self') === '1') setTimeout(() => { location.href = UNTRUSTED + '/leaving.html?self=1&n=' + (n + 1); }, 0);
else parent.postMessage(UNTRUSTED + '/leaving.html?self=0&n=' + (n + 1), '*');
)js";

// An untrusted page that sends its frame between the leaving page and the
// trusted one, as each asks.
const char* kSendingParentScript = R"js(
const f = document.createElement('iframe');
addEventListener('message', e => { f.src = e.data; });
f.src = UNTRUSTED + '/leaving.html?self=0&n=0';
document.body.append(f);
)js";

// The trusted page that an untrusted one is left for by history.back(): the
// app counts its showings; it leaves again until it has been shown often
// enough. It leaves only after its load event: the engine makes a page's
// own move before that replace the page in the history, and the next page
// would then have nothing to step back to (seen when the app's answer came
// first, on a loaded machine).
const char* kReturnedToScript = R"js(
const loaded = new Promise(done => addEventListener('load', () => setTimeout(done, 0)));
Promise.all([api.invoke('next_try'), loaded]).then(([n]) => {
  if (n >= TRIES) api.invoke('report', {kind: 'returned', n});
  else location.href = UNTRUSTED + '/goes-back.html';
});
)js";

// Once loaded, it steps back. Should the step back still not happen, the
// page says so and the window steps back as its user would.
const char* kGoesBackScript = R"js(
addEventListener('pagehide', () => spray(api, 'pagehide'));
let going = false;
addEventListener('beforeunload', () => { going = true; });
addEventListener('load', () => {
  setTimeout(() => history.back(), 0);
  setTimeout(() => { if (!going) api.invoke('report', {kind: 'back-dropped'}); }, 2000);
});
)js";

// A frame of the given address, made by the page's script.
const char* kHolderScript = R"js(
const f = document.createElement('iframe');
f.src = FRAME;
document.body.append(f);
)js";

// The pages of the tries, by path, for a trusted and an untrusted origin.
std::map<std::string, std::string> race_pages(const std::string& trusted, const std::string& untrusted) {
  const std::string prelude = "const TRIES = " + std::to_string(kRaceTries) + ", TRUSTED = '" + trusted +
                              "', UNTRUSTED = '" + untrusted + "';\n" + kSprayScript;
  auto race_page = [&](const std::string& script) { return page(prelude + script); };
  auto holder = [&](const std::string& frame) {
    return race_page("const FRAME = UNTRUSTED + '" + frame + "';\n" + kHolderScript);
  };
  return {{"/keeper.html", race_page(kKeptRaceScript)},
          {"/holds-keeper.html", holder("/keeper.html")},
          {"/quiet.html", page("")},
          {"/leaving.html", race_page(kLeavingScript)},
          {"/bounce.html", race_page(kBounceScript)},
          {"/holds-leaving.html", holder("/leaving.html?self=1&n=0")},
          {"/sends.html", race_page(kSendingParentScript)},
          {"/returned-to.html", race_page(kReturnedToScript)},
          {"/goes-back.html", race_page(kGoesBackScript)}};
}

// Every call of `probe` or `line_probe` that reached the app came with an
// untrusted origin, on the program's own scheme as over HTTP (trusted
// 127.0.0.1, untrusted localhost, one server). Every document may call the
// line's command, so the untrusted pages have lines of their own.
TEST(GtkDocuments, ADocumentGoingAwayNeverCallsWithTheNextDocumentsOrigin) {
  struct Case {
    const char* name;
    const char* start;      // the main window's first page
    bool trusted_start;     // on the trusted origin, else the untrusted one
    const char* done;       // the report that ends the case
  };
  const Case cases[] = {
      {"a kept empty document's API in an untrusted top page", "/keeper.html", false, "raced"},
      {"a kept empty document's API in an untrusted frame of the trusted page", "/holds-keeper.html", true, "raced"},
      {"the unload handlers of an untrusted top page that leaves", "/leaving.html?self=1&n=0", false, "bounced"},
      {"the unload handlers of an untrusted frame of the trusted page that leaves", "/holds-leaving.html", true,
       "bounced"},
      {"the unload handlers of an untrusted frame whose parent sends it away", "/sends.html", false, "bounced"},
      {"the pagehide handler of the page left by history.back()", "/returned-to.html", true, "returned"},
  };
  const std::map<std::string, std::string> scheme_pages = race_pages("selka-test://app", "selka-test://other");
  std::map<std::string, std::string> http_pages;
  LoopbackServer site([&](const HttpRequest& request) {
    const auto it = http_pages.find(request.target.substr(0, request.target.find('?')));
    return it == http_pages.end() ? HttpResponse{404, "text/plain", "not found"} : HttpResponse{200, "text/html; charset=utf-8", it->second};
  });
  const std::string port = std::to_string(site.port());
  http_pages = race_pages("http://127.0.0.1:" + port, "http://localhost:" + port);

  struct Transport {
    const char* name;
    std::string trusted, untrusted;
  };
  const Transport transports[] = {{"the program's scheme", "selka-test://app", "selka-test://other"},
                                  {"HTTP", "http://127.0.0.1:" + port, "http://localhost:" + port}};
  for (const Transport& t : transports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.name);
      Reports reports;
      auto def = test_app((c.trusted_start ? t.trusted : t.untrusted) + c.start, scheme_pages, reports);
      def.line_commands = {"line_probe"};
      // What reached dispatch: every call passes the check, and the line's
      // own question whether a document may call its commands is no call.
      std::mutex m;
      std::map<std::string, int> by_origin;
      int tries = 0;  // main thread
      def.dispatch_command = [&, plain = def.dispatch_command](shell::CommandCall call) {
        if (call.command == "next_try") {
          call.reply.resolve_json(std::to_string(tries++));
          return true;
        }
        if (call.command != "probe" && call.command != "line_probe") return plain(std::move(call));
        {
          std::lock_guard lock(m);
          ++by_origin[call.origin];
        }
        call.reply.resolve_json("null");
        return true;
      };
      backends::gtk::GtkBackend backend;
      std::optional<Json> done;
      std::string stuck_at;
      auto result = run_app(backend, def, [&](ShellHandle app) {
        for (;;) {
          auto heard = reports.take([&](const Json& r) {
            const std::string kind = r.value("kind", "");
            return kind == c.done || kind == "back-dropped";
          });
          if (!heard || (*heard)["kind"] == c.done) {
            done = heard;
            if (!heard)
              stuck_at = on_main(app, [&] {
                WebKitWebView* view = backends::gtk::gtk_core_of(app)->find_window("main")->web_view();
                const char* uri = webkit_web_view_get_uri(view);
                return std::string(uri ? uri : "(none)") + (webkit_web_view_is_loading(view) ? ", loading" : "") +
                       ", try " + std::to_string(tries);
              });
            break;
          }
          on_main(app, [&] {
            webkit_web_view_go_back(backends::gtk::gtk_core_of(app)->find_window("main")->web_view());
            return true;
          });
        }
        app->exit(0);
      });
      ASSERT_TRUE(result);
      ASSERT_TRUE(done) << "the page never finished its tries: the window stood at " << stuck_at;
      std::lock_guard lock(m);
      EXPECT_EQ(by_origin.count(t.trusted), 0u) << by_origin[t.trusted] << " calls went out with the trusted origin";
      EXPECT_FALSE(by_origin.empty()) << "no call of the leaving documents reached the app";
      for (const auto& [origin, count] : by_origin)
        std::printf("  %s, %s: %d calls from %s\n", t.name, c.name, count, origin.c_str());
    }
  }
}

// ---- windows --------------------------------------------------------------------------

TEST(GtkWindows, SettingsQueriesAndClose) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page("")},
                                 {"/probe.html", page("api.invoke('report', {kind: 'agent', ua: navigator.userAgent});")}},
                      reports);
  std::vector<shell::WindowEventKind> probe_events;
  def.on_window_event = [&](shell::ShellHandle, ShellWindow w, const shell::WindowEvent& e) {
    if (w.label() == "probe") probe_events.push_back(e.kind);
    if (w.label() == "main" && e.kind == shell::WindowEventKind::CloseRequested) e.prevent_close->store(true);
  };
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    shell::WindowSettings s;
    s.label = "probe";
    s.url = "selka-test://app/probe.html";
    s.title = "Probe";
    s.size = {420, 310};
    s.min_size = shell::LogicalSize{300, 200};
    s.position = shell::LogicalPosition{50, 60};
    s.visible = false;
    s.always_on_top = true;
    s.skip_taskbar = true;
    s.transparent = true;
    s.decorations = false;
    s.user_agent = "probe-agent";
    auto created = app->create_window(s);
    ASSERT_TRUE(created);
    ShellWindow probe = *created;
    EXPECT_FALSE(app->create_window(s)) << "a second window with the same label";
    EXPECT_EQ(probe.is_visible().value(), false);
    auto agent = reports.take_kind("agent");
    ASSERT_TRUE(agent);
    EXPECT_EQ((*agent)["ua"], "probe-agent");
    EXPECT_EQ(probe.url().value(), "selka-test://app/probe.html");
    EXPECT_EQ(probe.title().value(), "Probe");
    auto size = probe.inner_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 420u);
    EXPECT_EQ(size->height, 310u);

    EXPECT_TRUE(probe.show());
    EXPECT_TRUE(eventually(app, [&] {
      auto p = probe.outer_position();
      return p && p->x == 50 && p->y == 60 && gtk_widget_get_mapped(GTK_WIDGET(probe.native_handle()));
    }));
    EXPECT_TRUE(probe.is_visible().value());
    EXPECT_EQ(probe.scale_factor().value(), 1.0);
    auto monitor = probe.current_monitor();
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_GT((*monitor)->frame.size.width, 0u);

    // The minimum size holds against a smaller request.
    EXPECT_TRUE(probe.set_size({100, 100}));
    EXPECT_TRUE(eventually(app, [&] {
      auto sz = probe.inner_size();
      return sz && sz->width == 300 && sz->height == 200;
    }));
    EXPECT_TRUE(probe.set_physical_position({70, 80}));
    EXPECT_TRUE(eventually(app, [&] {
      auto p = probe.outer_position();
      return p && p->x == 70 && p->y == 80;
    }));

    EXPECT_TRUE(probe.set_opacity(0.5));
    EXPECT_FALSE(probe.set_opacity(1.5));
    EXPECT_TRUE(probe.set_ignore_cursor_events(true));
    EXPECT_TRUE(eventually(app, [&] { return input_rectangles(probe.native_handle()) == 0; }));
    EXPECT_TRUE(probe.set_ignore_cursor_events(false));
    EXPECT_TRUE(eventually(app, [&] { return input_rectangles(probe.native_handle()) > 0; }));
    on_main(app, [&] {
      auto* w = GTK_WINDOW(probe.native_handle());
      EXPECT_NEAR(gtk_widget_get_opacity(GTK_WIDGET(w)), 0.5, 0.01);
      EXPECT_FALSE(gtk_window_get_decorated(w));
      EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w));
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gdk_screen_get_default())) {
        EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(w)), rgba);
      }
      return true;
    });

    // The accessory policy takes a see-through window out of the task bar
    // and the pager, whichever of the two changes last; a window the user
    // sees stays listed under either policy, and each window keeps its own
    // setting.
    auto main = app.get_window("main");
    auto skips = [&](const ShellWindow& w) {
      return on_main(app, [&] {
        auto* gw = GTK_WINDOW(w.native_handle());
        const bool taskbar = gtk_window_get_skip_taskbar_hint(gw), pager = gtk_window_get_skip_pager_hint(gw);
        EXPECT_EQ(taskbar, pager);
        return taskbar;
      });
    };
    struct Step {
      const char* what;
      std::optional<shell::ActivationPolicy> policy;
      std::optional<double> opacity;
      bool skipped;
    };
    const Step steps[] = {
        {"accessory, opaque", shell::ActivationPolicy::Accessory, std::nullopt, false},
        {"see-through under accessory", std::nullopt, 0.0, true},
        {"regular while see-through", shell::ActivationPolicy::Regular, std::nullopt, false},
        {"accessory while see-through", shell::ActivationPolicy::Accessory, std::nullopt, true},
        {"opaque again under accessory", std::nullopt, 1.0, false},
        {"regular, opaque", shell::ActivationPolicy::Regular, std::nullopt, false},
    };
    EXPECT_FALSE(skips(*main));
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      if (step.policy) {
        EXPECT_TRUE(app->set_activation_policy(*step.policy));
      }
      if (step.opacity) {
        EXPECT_TRUE(main->set_opacity(*step.opacity));
      }
      EXPECT_EQ(skips(*main), step.skipped);
    }
    EXPECT_TRUE(skips(probe));

    auto monitors = app->monitors();
    ASSERT_FALSE(monitors.empty());
    auto primary = app->primary_monitor();
    ASSERT_TRUE(primary);
    EXPECT_GE(primary->work_area.position.x, primary->frame.position.x);
    EXPECT_LE(primary->work_area.size.width, primary->frame.size.width);
    EXPECT_EQ(primary->scale_factor, 1.0);
    // The queries placement uses: a point off every monitor lies on none,
    // where GDK's own lookup would answer the nearest one.
    auto queried = app->query_monitors();
    ASSERT_TRUE(queried);
    EXPECT_EQ(queried->size(), monitors.size());
    auto queried_primary = app->query_primary_monitor();
    ASSERT_TRUE(queried_primary && *queried_primary);
    EXPECT_EQ((*queried_primary)->name, primary->name);
    auto at = app->query_monitor_from_point(primary->frame.position.x + 0.5, primary->frame.position.y);
    ASSERT_TRUE(at && *at);
    EXPECT_EQ((*at)->name, primary->name);
    auto off = app->query_monitor_from_point(-1e9, -1e9);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);

    on_main(app, [] { return save_screenshot(results_dir() / "backend-windows.png"); });

    // A kept close request leaves the window; an unkept one ends it.
    EXPECT_TRUE(main->close());
    EXPECT_TRUE(app.get_window("main"));
    EXPECT_TRUE(probe.close());
    EXPECT_TRUE(eventually(app, [&] { return !app.get_window("probe").has_value(); }));
    EXPECT_EQ(probe.show().error(), "window not found");
    EXPECT_EQ(probe.is_visible().error(), "window not found");
    EXPECT_FALSE(main->navigate("not a url"));
    app->exit(0);
  });
  ASSERT_TRUE(result);
  using K = shell::WindowEventKind;
  ASSERT_GE(probe_events.size(), 2u);
  EXPECT_EQ(probe_events[probe_events.size() - 2], K::CloseRequested);
  EXPECT_EQ(probe_events.back(), K::Destroyed);
  EXPECT_NE(std::find(probe_events.begin(), probe_events.end(), K::Moved), probe_events.end());
  EXPECT_NE(std::find(probe_events.begin(), probe_events.end(), K::Resized), probe_events.end());
}

// ---- dialogs ----------------------------------------------------------------------------

// The open dialog window whose title or message matches, or nullptr.
GtkWindow* find_dialog(const std::function<bool(GtkWindow*)>& match) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && match(w)) found = w;
  }
  g_list_free(all);
  return found;
}

bool has_title(GtkWindow* w, const char* title) { return g_strcmp0(gtk_window_get_title(w), title) == 0; }

std::string message_of(GtkWindow* w) {
  if (!GTK_IS_MESSAGE_DIALOG(w)) return {};
  gchar* text = nullptr;
  g_object_get(w, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The labels of a dialog's buttons, left to right.
std::vector<std::string> button_labels(GtkWindow* w) {
  std::vector<std::string> labels;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(w));
  G_GNUC_END_IGNORE_DEPRECATIONS
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = children; l; l = l->next)
    if (GTK_IS_BUTTON(l->data)) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(l->data)));
  g_list_free(children);
  return labels;
}

// Waits for the dialog and lets `act` answer it on the main thread.
bool answer_dialog(ShellHandle app, const std::function<bool(GtkWindow*)>& match,
                   const std::function<void(GtkWindow*)>& act) {
  if (!eventually(app, [&] { return find_dialog(match) != nullptr; })) return false;
  return on_main(app, [&] {
    GtkWindow* w = find_dialog(match);
    if (!w) return false;
    act(w);
    return true;
  });
}

TEST(GtkDialogs, PromptConfirmAlertAndSavePanel) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page("")}}, reports);
  auto home = std::filesystem::path(getenv("HOME"));
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    // A prompt from a worker thread: its buttons and text, then Apply.
    auto prompt = std::async(std::launch::async, [&] {
      return app->prompt_text("Subdomain", "Your company's address", "acme", "Apply", "Cancel");
    });
    std::vector<std::string> labels;
    std::string initial;
    EXPECT_TRUE(answer_dialog(app, [](GtkWindow* w) { return has_title(w, "Subdomain"); }, [&](GtkWindow* w) {
      labels = button_labels(w);
      auto* entry = GTK_ENTRY(g_object_get_data(G_OBJECT(w), "selka-entry"));
      initial = gtk_entry_get_text(entry);
      gtk_entry_set_text(entry, "newco");
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    }));
    EXPECT_EQ(prompt.get(), std::optional<std::string>("newco"));
    EXPECT_EQ(labels, (std::vector<std::string>{"Cancel", "Apply"}));
    EXPECT_EQ(initial, "acme");

    // Cancelled, and closed with the window's close button.
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
      auto cancelled = std::async(std::launch::async, [&] { return app->prompt_text("Subdomain", "m", "", "Apply", "Cancel"); });
      EXPECT_TRUE(answer_dialog(app, [](GtkWindow* w) { return has_title(w, "Subdomain"); },
                                [&](GtkWindow* w) { gtk_dialog_response(GTK_DIALOG(w), response); }));
      EXPECT_EQ(cancelled.get(), std::nullopt);
    }

    auto confirmed = std::async(std::launch::async, [&] {
      return app->confirm("Clear cache", "Selka discards the cached interface.", "Clear and reload", "Cancel");
    });
    EXPECT_TRUE(answer_dialog(app, [](GtkWindow* w) { return message_of(w) == "Clear cache"; }, [&](GtkWindow* w) {
      labels = button_labels(w);
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    }));
    EXPECT_TRUE(confirmed.get());
    EXPECT_EQ(labels, (std::vector<std::string>{"Cancel", "Clear and reload"}));

    // The alert on the main thread runs a nested loop; work queued by other
    // threads keeps running while it is open.
    std::atomic<bool> alert_returned = false;
    EXPECT_TRUE(app.run_on_main([&] {
      app->alert_warning("Selka cannot clear the cache during a call.", "Try again once the call is over.");
      alert_returned = true;
    }));
    EXPECT_TRUE(eventually(app, [&] {
      return find_dialog([](GtkWindow* w) { return message_of(w) == "Selka cannot clear the cache during a call."; }) != nullptr;
    }));
    std::promise<bool> queued;
    EXPECT_TRUE(app.run_on_main([&] { queued.set_value(alert_returned.load()); }));
    auto queued_future = queued.get_future();
    ASSERT_EQ(queued_future.wait_for(kPatience), std::future_status::ready) << "the queue stalled behind the alert";
    EXPECT_FALSE(queued_future.get()) << "the queued task ran only after the alert";
    EXPECT_TRUE(answer_dialog(app, [](GtkWindow* w) { return message_of(w) == "Selka cannot clear the cache during a call."; },
                              [&](GtkWindow* w) {
                                labels = button_labels(w);
                                EXPECT_EQ(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(w)) != nullptr, true);
                                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
                              }));
    EXPECT_TRUE(eventually(app, [&] { return alert_returned.load(); }));
    EXPECT_EQ(labels, (std::vector<std::string>{"OK"}));

    // The save panel proposes the name; the chosen path comes back.
    auto saved = std::async(std::launch::async, [&] { return app->save_panel("notes.txt"); });
    std::string proposed;
    // The panel opens in the home folder; it is answered once it has loaded
    // that folder (the chooser checks the chosen file against it).
    auto in_home = [&](GtkWindow* w) {
      if (!GTK_IS_FILE_CHOOSER(w)) return false;
      gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
      const bool there = folder && home == folder;
      g_free(folder);
      return there;
    };
    EXPECT_TRUE(answer_dialog(app, in_home, [&](GtkWindow* w) {
      gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(w));
      proposed = name ? name : "";
      g_free(name);
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    }));
    EXPECT_EQ(proposed, "notes.txt");
    EXPECT_EQ(saved.get(), std::optional<std::filesystem::path>(home / "notes.txt"));

    // Dialogs still open when the application ends release their callers.
    auto pending = std::async(std::launch::async, [&] { return app->prompt_text("Pending", "m", "", "Apply", "Cancel"); });
    EXPECT_TRUE(eventually(app, [&] { return find_dialog([](GtkWindow* w) { return has_title(w, "Pending"); }) != nullptr; }));
    app->exit(0);
    EXPECT_EQ(pending.get(), std::nullopt);
    // After the end a dialog is not shown and does not block.
    EXPECT_EQ(app->prompt_text("Late", "m", "", "Apply", "Cancel"), std::nullopt);
  });
  ASSERT_TRUE(result);
}

// ---- the application menu ----------------------------------------------------------------

TEST(GtkMenu, ProgramItemsAndAccelerator) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page("")}}, reports);
  shell::Menu given;
  def.build_menu = [&](ShellHandle, shell::Menu menu) -> Result<shell::Menu> {
    given = menu;
    shell::MenuItem settings;
    settings.id = "settings";
    settings.title = "Settings…";
    settings.accelerator = "CmdOrCtrl+,";
    menu[0].submenu.insert(menu[0].submenu.begin() + 2, settings);
    return menu;
  };
  std::vector<std::string> activated;
  def.on_menu_event = [&](ShellHandle, std::string_view id) { activated.emplace_back(id); };
  backends::gtk::GtkBackend backend;
  std::vector<std::string> titles;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    auto main = app.get_window("main");
    on_main(app, [&] {
      auto* window = G_OBJECT(main->native_handle());
      EXPECT_TRUE(gtk_accel_groups_activate(window, GDK_KEY_comma, GDK_CONTROL_MASK));
      titles = application_menu_titles(main->native_handle());
      return true;
    });
    app->exit(0);
  });
  ASSERT_TRUE(result);
  ASSERT_EQ(given.size(), 3u);  // the application, Edit and Window submenus
  EXPECT_TRUE(given[0].is_submenu);
  EXPECT_EQ(titles, (std::vector<std::string>{"About Selka", "-", "Settings…", "Hide Selka", "-", "Quit Selka"}));
  EXPECT_EQ(activated, (std::vector<std::string>{"settings"}));
}

TEST(GtkMenu, AMenuErrorStopsTheBuild) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page("")}}, reports);
  def.build_menu = [](ShellHandle, shell::Menu menu) -> Result<shell::Menu> {
    menu[0].submenu[0].accelerator = "Hyper+,";
    return menu;
  };
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [](ShellHandle app) { app->exit(0); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid accelerator `Hyper+,`: unknown modifier `Hyper`");

  def.build_menu = [](ShellHandle, shell::Menu) -> Result<shell::Menu> { return std::unexpected("no menu today"); };
  result = run_app(backend, def, [](ShellHandle app) { app->exit(0); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no menu today");
}

// ---- the test support ------------------------------------------------------------------

// A fatal assertion returns from the body before the body's own exit: the
// application still ends at once, and the test fails instead of waiting for
// ctest's time-out. (Statics: the failure check runs the statement apart.)
Result<int> g_failing_body_result = std::unexpected("not run");
void run_a_body_that_fails() {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page("")}}, reports);
  backends::gtk::GtkBackend backend;
  g_failing_body_result = run_app(backend, def, [](ShellHandle app) {
    ASSERT_FALSE(app.get_window("main").has_value()) << "failed on purpose";
    app->exit(0);
  });
}

TEST(GuiSupport, ABodyThatFailsEndsTheApplicationAtOnce) {
  EXPECT_FATAL_FAILURE_ON_ALL_THREADS(run_a_body_that_fails(), "failed on purpose");
  ASSERT_TRUE(g_failing_body_result);
  EXPECT_EQ(*g_failing_body_result, 1);
}

// ---- window state ------------------------------------------------------------------------

TEST(GtkWindowState, StatusPopupGeometrySurvivesARestart) {
  const auto file = *util::application_data_dir() / ".window-state.json";
  std::filesystem::remove(file);
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page("")}}, reports);
  def.window_state_filter = [](std::string_view label) { return label == "status-popup"; };
  auto popup_settings = [](const char* label) {
    shell::WindowSettings s;
    s.label = label;
    s.url = kMainUrl;
    s.size = {300, 200};
    s.position = shell::LogicalPosition{10, 20};
    return s;
  };
  backends::gtk::GtkBackend backend;
  auto first = run_app(backend, def, [&](ShellHandle app) {
    auto status = app->create_window(popup_settings("status-popup"));
    auto other = app->create_window(popup_settings("call-popup"));
    ASSERT_TRUE(status && other);
    EXPECT_TRUE(status->set_physical_size({350, 250}));
    EXPECT_TRUE(status->set_physical_position({40, 50}));
    EXPECT_TRUE(other->set_physical_position({90, 90}));
    EXPECT_TRUE(eventually(app, [&] {
      auto p = status->outer_position();
      auto s = status->inner_size();
      return p && s && p->x == 40 && p->y == 50 && s->width == 350 && s->height == 250;
    }));
    app->exit(0);
  });
  ASSERT_TRUE(first);
  std::ifstream in(file);
  ASSERT_TRUE(in.good()) << "no window-state file";
  Json saved = Json::parse(in);
  EXPECT_EQ(saved, (Json{{"status-popup", {{"width", 350}, {"height", 250}, {"x", 40}, {"y", 50}}}}));

  shell::PhysicalSize restored_size;
  shell::PhysicalPosition restored_position;
  auto second = run_app(backend, def, [&](ShellHandle app) {
    auto status = app->create_window(popup_settings("status-popup"));
    ASSERT_TRUE(status);
    // The X server can report the new place before GTK has heard of the new
    // size: wait for both, keeping what was last seen for the message.
    EXPECT_TRUE(eventually(app, [&] {
      auto size = status->inner_size();
      auto position = status->outer_position();
      if (!size || !position) return false;
      restored_size = *size;
      restored_position = *position;
      return restored_position.x == 40 && restored_position.y == 50 && restored_size.width == 350 &&
             restored_size.height == 250;
    }));
    app->exit(0);
  });
  ASSERT_TRUE(second);
  EXPECT_EQ(restored_size.width, 350u);
  EXPECT_EQ(restored_size.height, 250u);
  EXPECT_EQ(restored_position.x, 40);
  EXPECT_EQ(restored_position.y, 50);
}

// ---- tray ---------------------------------------------------------------------------------

TEST(GtkTray, CreatedIconsAreFoundWithoutARectangle) {
  if (!backends::gtk::TrayHost::available()) GTEST_SKIP() << "built without AppIndicator";
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", page("")}}, reports);
  backends::gtk::GtkBackend backend;
  std::optional<shell::TrayIconInfo> before, found, after;
  Status created, duplicate;
  std::string shown_icon;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    before = app->find_tray_icon("selka-main");
    auto* core = backends::gtk::gtk_core_of(app);
    on_main(app, [&] {
      const auto spec = main_tray_icon();
      created = core->tray().create(spec, [](const std::string&) {});
      duplicate = core->tray().create(spec, [](const std::string&) {});
      shown_icon = core->tray().icon_name("selka-main");
      return true;
    });
    found = app->find_tray_icon("selka-main");
    on_main(app, [&] { return static_cast<bool>(core->tray().remove("selka-main")); });
    after = app->find_tray_icon("selka-main");
    app->exit(0);
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(before);
  EXPECT_TRUE(created) << created.error();
  EXPECT_FALSE(duplicate);
  // Until its owner gives it one, the icon is the program's in the theme.
  EXPECT_EQ(shown_icon, "com.drennet.selka.gui-test");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "selka-main");
  EXPECT_FALSE(found->rect);
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace selka::gui_test
