// The application itself under a virtual X server: a trusted test page from
// a loopback server calls commands through the real permission check and
// registry, an iframe of another origin is refused, a native event reaches
// the page, a second start hands its links to the page and its sign-in link
// to the running instance, a restart comes back, and with the service
// unreachable (at start, or on a later load) the offline page renders. A screenshot of each scene goes to the test results.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app_process.hpp"
#include "gui_support.hpp"
#include "loopback_server.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "support/private_services.hpp"

namespace selka::gui_test {
namespace {

const char* kPageHead = R"html(<!doctype html><html><head><meta charset="utf-8"><title>Selka test page</title>
<style>body{font:16px sans-serif;background:#f4f1ec;margin:2rem}iframe{width:320px;height:80px}</style></head><body>
)html";

const char* kCommon = R"js(
const api = window.selka.core;
function report(obj) { return fetch('/report', {method: 'POST', body: JSON.stringify(obj)}); }
async function settle(p) { try { return {ok: true, value: await p}; } catch (e) { return {ok: false, error: e}; } }
function show(text) { const p = document.createElement('p'); p.textContent = text; document.body.appendChild(p); }
)js";

std::string main_page(const std::string& frame_origin) {
  return std::string(kPageHead) + "<h1>Trusted test page</h1><iframe src=\"" + frame_origin +
         "/frame.html\"></iframe><script>" + kCommon + R"js(
// The call popup, made a few seconds after start, loads the same address:
// only window main (known by its user agent) runs the checks and reports.
if (navigator.userAgent === 'selka2') (async () => {
  const r = {};
  r.tray = await settle(api.invoke('get_initial_tray_menu_state'));
  show('get_initial_tray_menu_state: ' + JSON.stringify(r.tray));
  r.refused = await settle(api.invoke('request_app_command', {}));
  show('request_app_command: ' + JSON.stringify(r.refused));
  r.notFound = await settle(api.invoke('hide_menubar_popover'));
  const many = [];
  for (let i = 0; i < 10000; i++) many.push(api.invoke('get_initial_tray_menu_state'));
  const settled = await Promise.allSettled(many);
  r.manyVisible = settled.filter(x => x.status === 'fulfilled' && x.value === 'visible').length;
  r.huge = await settle(api.invoke('get_initial_tray_menu_state', {pad: 'x'.repeat(10 * 1024 * 1024)}));
  r.malformed = await settle(api.invokeJson('get_initial_tray_menu_state', '{"pad": '));
  r.after = await settle(api.invoke('get_initial_tray_menu_state'));
  show('10,000 unawaited calls answered "visible": ' + r.manyVisible);
  await window.selka.event.listen('open-settings', e => report({kind: 'open-settings', payload: e.payload}));
  // Links opened while the page runs. A sign-in link among them replaces
  // this page, so the report goes as a beacon, which outlives it.
  await window.selka.event.listen('deep-link://new-url', e => {
    navigator.sendBeacon('/report', JSON.stringify({kind: 'deep-link', payload: e.payload}));
  });
  await window.selka.event.listen('gui-test-event', e => {
    show('event gui-test-event: ' + JSON.stringify(e.payload));
    report({kind: 'event', payload: e.payload});
  });
  // The offline scheme from this page: as a frame, an image and a fetch. A
  // blocked frame fires no event; the image's and the fetch's failures
  // tell when the attempts are over.
  const embed = document.createElement('iframe');
  embed.src = 'selka-offline://localhost/?embedded=1';
  document.body.appendChild(embed);
  const image = new Promise(done => {
    const img = new Image();
    img.onload = () => done('loaded');
    img.onerror = () => done('blocked');
    img.src = 'selka-offline://localhost/?image=1';
  });
  const fetched = fetch('selka-offline://localhost/?fetch=1').then(() => 'loaded', () => 'blocked');
  report({kind: 'embed', image: await image, fetch: await fetched});
  await report({kind: 'main', results: r});
})();
)js" + "</script></body></html>";
}

std::string frame_page() {
  return std::string(kPageHead) + "<p>Frame of another origin</p><script>" + kCommon + R"js(
settle(api.invoke('get_initial_tray_menu_state')).then(r => {
  show(JSON.stringify(r));
  report({kind: 'frame', result: r});
});
)js" + "</script></body></html>";
}

struct Servers {
  Reports reports;
  LoopbackServer::Handler handler(std::function<std::string()> index) {
    return [this, index](const HttpRequest& req) {
      HttpResponse res;
      if (req.method == "POST" && req.target == "/report") {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_discarded()) reports.add(j);
        res.status = 204;
      } else if (req.target == "/") {
        res.body = index();
      } else if (req.target == "/frame.html") {
        res.body = frame_page();
      } else if (req.target.starts_with("/auth/sso/callback")) {
        res.body = std::string(kPageHead) + "<h1>Signed in</h1><p>" + req.target + "</p><script>" + kCommon + R"js(
(async () => {
  const current = await settle(api.invoke('deep-link.get_current'));
  const launch = await settle(api.invoke('take_launch_deep_links'));
  show('deep-link.get_current: ' + JSON.stringify(current));
  await report({kind: 'callback', current, launch});
})();
)js" + "</script></body></html>";
      } else {
        res.status = 404;
        res.body = "not found";
      }
      return res;
    };
  }
};

std::string error_text(const Json& r, const char* key) {
  const Json& v = r[key];
  return v.value("ok", true) || !v["error"].is_string() ? std::string("<no error>") : v["error"].get<std::string>();
}

TEST(GuiApp, TrustedPageFramesEventsSecondStartAndRestart) {
  Servers s;
  LoopbackServer frames(s.handler([] { return std::string(); }));
  LoopbackServer site(s.handler([&] { return main_page(frames.origin()); }));
  const std::string main_url = site.origin() + "/";
  AppProcess app({"--test-main-url=" + main_url, "--test-control"});
  ASSERT_TRUE(app.wait_ready());

  // The trusted page: commands through the permission check and the registry.
  auto main = s.reports.take_kind("main");
  ASSERT_TRUE(main) << "the test page did not report";
  const Json& r = (*main)["results"];
  EXPECT_EQ(r["tray"], (Json{{"ok", true}, {"value", "visible"}}));
  EXPECT_EQ(error_text(r, "refused"), "Command request_app_command not allowed by ACL");
  EXPECT_EQ(error_text(r, "notFound"), "Command hide_menubar_popover not found");
  EXPECT_EQ(r["manyVisible"], 10000);
  EXPECT_TRUE(error_text(r, "huge").starts_with("the arguments of command `get_initial_tray_menu_state` are too large"))
      << error_text(r, "huge");
  EXPECT_TRUE(error_text(r, "malformed").starts_with("invalid JSON in the arguments of command")) << error_text(r, "malformed");
  EXPECT_EQ(r["after"], (Json{{"ok", true}, {"value", "visible"}}));

  // The iframe of another origin is refused, although its top page is trusted.
  auto frame = s.reports.take_kind("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["result"], (Json{{"ok", false}, {"error", "Command get_initial_tray_menu_state not allowed by ACL"}}));
  EXPECT_TRUE(app.screenshot("scene-trusted-page.png"));

  // A native event reaches the page's listener.
  EXPECT_EQ(app.control({{"op", "event"}, {"label", "main"}, {"name", "gui-test-event"}, {"payload", R"({"n":1})"}}),
            (Json{{"ok", true}}));
  auto event = s.reports.take_kind("event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], (Json{{"n", 1}}));
  EXPECT_TRUE(app.screenshot("scene-event.png"));

  // The application menu: the program's items in the shell's application
  // submenu; Ctrl+comma opens the settings in the page.
  EXPECT_EQ(app.control({{"op", "menu"}}),
            (Json{{"ok", {"About Selka", "-", "Settings\u2026", "Subdomain\u2026", "Clear cache\u2026", "-", "Hide Selka", "-",
                          "Quit Selka"}}}));
  EXPECT_EQ(app.control({{"op", "accelerator"}, {"key", "comma"}, {"ctrl", true}}), (Json{{"ok", true}}));
  auto settings = s.reports.take_kind("open-settings");
  ASSERT_TRUE(settings) << "Ctrl+comma did not reach the page as open-settings";
  EXPECT_EQ((*settings)["payload"], nullptr);

  // A page of another origin cannot embed the offline scheme.
  auto embed = s.reports.take_kind("embed");
  ASSERT_TRUE(embed);
  EXPECT_EQ((*embed)["image"], "blocked");
  EXPECT_EQ((*embed)["fetch"], "blocked");
  EXPECT_EQ(app.control({{"op", "scheme_hits"}}), (Json{{"ok", 0}}));

  // A second start, as xdg-open makes it for each link, hands its links to
  // this instance and ends with status 0: the page hears of all three, they
  // are the current links, and the running instance follows the sign-in
  // link. The launch had no links, and still has none.
  {
    AppProcess second({"--test-main-url=" + main_url, "tel:+4930123456", "sip:alice@example.com",
                       "selka://auth?code=1&state=2"});
    EXPECT_EQ(second.wait_exit(), 0);
  }
  const Json links = {"tel:+4930123456", "sip:alice@example.com", "selka://auth?code=1&state=2"};
  auto heard = s.reports.take_kind("deep-link");
  ASSERT_TRUE(heard) << "the page did not hear deep-link://new-url";
  EXPECT_EQ((*heard)["payload"], links);
  auto callback = site.take([](const HttpRequest& q) { return q.target == "/auth/sso/callback?code=1&state=2"; }, kPatience);
  EXPECT_TRUE(callback) << "main was not sent to the sign-in callback";
  EXPECT_TRUE(eventually([&] { return app.url() == main_url + "auth/sso/callback?code=1&state=2"; })) << app.url();
  auto signed_in = s.reports.take_kind("callback");
  ASSERT_TRUE(signed_in) << "the callback page did not report";
  EXPECT_EQ((*signed_in)["current"], (Json{{"ok", true}, {"value", links}}));
  EXPECT_EQ((*signed_in)["launch"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(app.screenshot("scene-second-start.png"));

  // A restart replaces the process with a fresh start of the same program.
  EXPECT_EQ(app.control({{"op", "restart"}}), (Json{{"ok", true}}));
  ASSERT_TRUE(app.wait_ready());
  auto again = s.reports.take_kind("main");
  ASSERT_TRUE(again) << "the restarted application did not load the page";
  EXPECT_EQ((*again)["results"]["tray"], (Json{{"ok", true}, {"value", "visible"}}));

  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
}

// The program's icon as the desktop shows it: the window's _NET_WM_ICON at
// every size the window manager is given, and the About panel's logo, each
// against the packaged icon rendered at that size.
TEST(GuiApp, TheWindowAndTheAboutPanelShowTheProgramsIcon) {
  AppProcess app({"--test-main-url=http://127.0.0.1:9/", "--test-control"});
  ASSERT_TRUE(app.wait_ready());
  std::vector<IconImage> icons;
  ASSERT_TRUE(eventually([&] { return !(icons = process_window_icons(app.pid())).empty(); }))
      << "the window has no _NET_WM_ICON";
  const std::filesystem::path theme = std::filesystem::path(SELKA_SOURCE_DIR) / "packaging/icons/hicolor";
  auto packaged = [&](std::uint32_t side) {
    auto size = std::to_string(side) + "x" + std::to_string(side);
    return read_png(theme / size / "apps/com.drennet.selka.png");
  };
  // Scaled from the 512-pixel image rather than rendered at each size: the
  // same picture within the smoothing of its edges (below 7 per channel
  // value), while another picture differs by tens.
  constexpr double kSameIcon = 12.0;
  std::vector<std::uint32_t> sides;
  for (const auto& icon : icons) {
    sides.push_back(icon.width);
    auto expected = packaged(icon.width);
    ASSERT_TRUE(expected) << "no packaged icon of " << icon.width << " pixels";
    EXPECT_LT(mean_difference(icon, *expected), kSameIcon) << icon.width << " pixels";
  }
  EXPECT_EQ(sides, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));

  const auto logo_file = results_dir() / "about-logo.png";
  Json about = app.control({{"op", "about"}, {"path", logo_file.string()}});
  ASSERT_TRUE(about.contains("ok")) << about.dump();
  ASSERT_TRUE(about["ok"].is_object()) << "the About panel shows no logo";
  auto logo = read_png(logo_file);
  ASSERT_TRUE(logo);
  EXPECT_LT(mean_difference(*logo, *packaged(128)), kSameIcon);
  app.control({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(GuiApp, OfflinePageWhenTheServiceIsUnreachable) {
  Servers s;
  LoopbackServer reporter(s.handler([] { return std::string(); }));
  // A loopback address that is not the one the offline check skips, on a
  // port where nothing listens.
  AppProcess app({"--test-main-url=http://127.0.0.2:9/", "--test-control"});
  ASSERT_TRUE(app.wait_ready());
  EXPECT_TRUE(eventually([&] { return app.url().starts_with("selka-offline://localhost/?target="); })) << app.url();
  EXPECT_EQ(app.url(), "selka-offline://localhost/?target=http%3A%2F%2F127.0.0.2%3A9%2F");
  // Ask the page what it shows until it has rendered.
  const std::string probe = "fetch('" + reporter.origin() +
                            "/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify({kind: 'offline', "
                            "title: document.title, heading: document.querySelector('h1') && "
                            "document.querySelector('h1').textContent, retry: document.getElementById('retry') && "
                            "document.getElementById('retry').textContent})})";
  std::optional<Json> seen;
  EXPECT_TRUE(eventually([&] {
    app.control({{"op", "eval"}, {"label", "main"}, {"script", probe}});
    seen = s.reports.take([](const Json& j) { return j.value("kind", "") == "offline" && j["retry"].is_string(); }, 500ms);
    return seen.has_value();
  }));
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["title"], "Selka");
  EXPECT_EQ((*seen)["heading"], "No internet connection");
  EXPECT_EQ((*seen)["retry"], "Retry");
  EXPECT_TRUE(app.screenshot("scene-offline.png"));
  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
}

// A load of the company's address that fails while the app runs (here a
// name that never resolves) leaves the engine's error page for the offline
// page, whose retry asks for that same address.
TEST(GuiApp, AFailedLoadOfTheCompanysAddressShowsTheOfflinePage) {
  Servers s;
  LoopbackServer reporter(s.handler([] { return std::string(); }));
  const std::string company = "http://selka-gui-test.invalid/";
  AppProcess app({"--test-main-url=" + company, "--test-control"});
  ASSERT_TRUE(app.wait_ready());
  // The start's own check finds the company unreachable, as before.
  EXPECT_TRUE(eventually([&] { return app.url().starts_with("selka-offline://localhost/?target="); })) << app.url();

  // Later loads fail on their own: no check runs for them.
  const std::string address = company + "app?x=1";
  const std::string offline = "selka-offline://localhost/?target=http%3A%2F%2Fselka-gui-test.invalid%2Fapp%3Fx%3D1";
  EXPECT_EQ(app.control({{"op", "navigate"}, {"label", "main"}, {"url", address}}), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return app.url() == offline; })) << app.url();

  // Retry asks for the address that failed. The window's address changes
  // when the load is asked for, while the offline page of the start still
  // shows: the probe clicks only in the new page, once its script has run.
  const std::string probe = "(() => { if (location.href !== '" + offline +
                            "' || document.readyState === 'loading') return;"
                            "const asked = []; const original = window.fetch;"
                            "window.fetch = (u, o) => { asked.push(String(u)); return original(u, o); };"
                            "document.getElementById('retry').click();"
                            "original('" + reporter.origin() + "/report', {method: 'POST', mode: 'no-cors', "
                            "body: JSON.stringify({kind: 'retry', asked})}); })()";
  std::optional<Json> retry;
  EXPECT_TRUE(eventually([&] {
    app.control({{"op", "eval"}, {"label", "main"}, {"script", probe}});
    retry = s.reports.take([](const Json& j) { return j.value("kind", "") == "retry"; }, 500ms);
    return retry.has_value();
  }));
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)["asked"], Json::array({address}));
  EXPECT_TRUE(app.screenshot("scene-failed-load.png"));
  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
}

// getUserMedia({audio:true}) in `page`, reported as {kind, ok, name, tracks}.
std::string media_probe(const std::string& kind) {
  return std::string(kCommon) + R"js(
(async () => {
  let r;
  try {
    const stream = await navigator.mediaDevices.getUserMedia({audio: true});
    r = {ok: true, tracks: stream.getAudioTracks().length};
    stream.getTracks().forEach(t => t.stop());
  } catch (e) {
    r = {ok: false, name: e && e.name};
  }
  show(')js" + kind + R"js(: ' + JSON.stringify(r));
  await report(Object.assign({kind: ')js" + kind + R"js('}, r));
})();
)js";
}

TEST(GuiApp, MicrophoneForTrustedPagesOnly) {
  // The sound server the web engine records from: a private one whose
  // default source is a null source.
  testing::PrivatePulse pulse({"load-module module-null-source source_name=mic description=Null",
                               "set-default-source mic"});
  if (pulse.skip_reason()) GTEST_SKIP() << *pulse.skip_reason();
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", pulse.address());
  Servers s;
  auto pages = [&s](std::function<std::string()> index, std::function<std::string()> frame) {
    return [&s, index, frame](const HttpRequest& req) {
      HttpResponse res;
      if (req.method == "POST" && req.target == "/report") {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_discarded()) s.reports.add(j);
        res.status = 204;
      } else if (req.target == "/") {
        res.body = index();
      } else if (req.target == "/frame.html") {
        res.body = frame();
      } else {
        res.status = 404;
      }
      return res;
    };
  };
  LoopbackServer foreign(pages([] { return std::string(kPageHead) + "<h1>Untrusted page</h1><script>" + media_probe("untrusted") + "</script></body></html>"; },
                               [] { return std::string(kPageHead) + "<p>Foreign frame</p><script>" + media_probe("frame") + "</script></body></html>"; }));
  LoopbackServer site(pages(
      [&] {
        // The frame is even allowed the microphone by the page's own policy.
        return std::string(kPageHead) + "<h1>Trusted page</h1><iframe allow=\"microphone\" src=\"" + foreign.origin() +
               "/frame.html\"></iframe><script>" + media_probe("trusted") + "</script></body></html>";
      },
      [] { return std::string(); }));
  AppProcess app({"--test-main-url=" + site.origin() + "/", "--test-control"});
  ASSERT_TRUE(app.wait_ready());

  auto trusted = s.reports.take_kind("trusted");
  ASSERT_TRUE(trusted) << "the trusted page did not report";
  EXPECT_EQ((*trusted)["ok"], true) << trusted->dump();
  EXPECT_EQ((*trusted)["tracks"], 1);
  auto frame = s.reports.take_kind("frame");
  ASSERT_TRUE(frame) << "the foreign frame did not report";
  EXPECT_EQ((*frame)["ok"], false) << frame->dump();
  EXPECT_EQ((*frame)["name"], "NotAllowedError");
  EXPECT_TRUE(app.screenshot("scene-microphone-trusted.png"));

  // The same window on a page of an origin its grants do not trust.
  app.control({{"op", "eval"}, {"label", "main"}, {"script", "location.href = '" + foreign.origin() + "/'"}});
  auto untrusted = s.reports.take_kind("untrusted");
  ASSERT_TRUE(untrusted) << "the untrusted page did not report";
  EXPECT_EQ((*untrusted)["ok"], false) << untrusted->dump();
  EXPECT_EQ((*untrusted)["name"], "NotAllowedError");
  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
}

// ---- the agent bridge's port beside the web engine's processes ----

// Every process below `root`, by walking the parent ids in /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:")) {
          children.emplace(std::atoi(line.c_str() + 5), pid);
          break;
        }
      }
    }
    closedir(proc);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::string command_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The inodes of the TCP sockets whose local port is `port` on this machine:
// the listener and the server's ends of its connections.
std::set<std::string> sockets_on_port(std::uint16_t port) {
  std::set<std::string> out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.insert(inode);
  }
  return out;
}

// "pid (name) fd N" for every descriptor of a process below `root` that is
// one of the port's sockets.
std::vector<std::string> holders_of_port(pid_t root, std::uint16_t port) {
  const auto port_sockets = sockets_on_port(port);
  std::vector<std::string> out;
  for (pid_t pid : descendants(root)) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* entry = readdir(fds)) {
      char target[256] = {};
      if (readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
      const std::string_view link(target);
      if (!link.starts_with("socket:[")) continue;
      if (port_sockets.count(std::string(link.substr(8, link.size() - 9))))
        out.push_back(std::to_string(pid) + " (" + command_name(pid) + ") fd " + entry->d_name);
    }
    closedir(fds);
  }
  return out;
}

// Whether a plain connect to the port is refused by the system, as it is
// at once when nothing listens there.
bool refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = selka::testing::loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int err = errno;
  ::close(fd);
  return !connected && err == ECONNREFUSED;
}

// The page of the bridge test: it turns the bridge on and off when the test
// asks (through eval) and reports each answer.
std::string bridge_page() {
  return std::string(kPageHead) + "<h1>Agent bridge</h1><script>" + kCommon + R"js(
window.setBridge = async (on) => {
  const r = await settle(api.invoke('mcp_set_enabled', {isEnabled: on}));
  show('mcp_set_enabled ' + on + ': ' + JSON.stringify(r));
  await report({kind: 'bridge', on: on, result: r});
};
window.openSettings = async () => {
  const r = await settle(api.invoke('open_notification_settings'));
  await report({kind: 'settings', result: r});
};
selka.event.listen('mcp-request', e => api.invoke('mcp_response', {
  id: e.payload.id, result: {answeredBy: 'the page', tool: e.payload.tool}, isError: false}));
report({kind: 'loaded'});
)js" + "</script></body></html>";
}

// A second window's page: it only says that it has loaded.
std::string second_page() {
  return std::string(kPageHead) + "<p>Second window</p><script>fetch('/report', {method: 'POST', body: "
                                  "JSON.stringify({kind: 'second'})});</script></body></html>";
}

TEST(GuiApp, TheBridgePortIsTheProgramsAloneAndComesFreeWhenTheBridgeStops) {
  const std::uint16_t port = selka::testing::free_port();
  const auto settings = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.drennet.selka" / "mcp.json";
  std::filesystem::create_directories(settings.parent_path());
  std::filesystem::permissions(settings.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::ofstream(settings) << Json{{"isEnabled", true}, {"port", port}}.dump();
  // The later tests of this program start without the bridge.
  struct Forget {
    std::filesystem::path file;
    ~Forget() { std::filesystem::remove(file); }
  } forget{settings};
  std::filesystem::permissions(settings, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  const auto opener = results_dir() / "bridge-settings-opener";
  std::filesystem::copy_file(SELKA_OPENER_STANDIN, opener, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(opener.string() + ".record");

  Reports reports;
  LoopbackServer site(reporting_to(reports, [](const std::string& target) {
    return target == "/second" ? second_page() : bridge_page();
  }));
  AppProcess app({"--test-main-url=" + site.origin() + "/", "--test-control", "--test-settings-opener=" + opener.string()});
  ASSERT_TRUE(app.wait_ready());
  ASSERT_TRUE(reports.take_kind("loaded")) << "the page did not load";
  ASSERT_TRUE(eventually([&] { return selka::testing::Connection(port).connected(); })) << "the bridge did not start";

  // An agent's tool call goes to the page over main's line and comes back
  // with the page's answer.
  ASSERT_TRUE(eventually([&] { return app.control({{"op", "page_line"}})["ok"] == site.origin(); }))
      << "main's page got no line: " << app.control({{"op", "page_line"}}).dump();
  const std::string token = nlohmann::json::parse(std::ifstream(settings), nullptr, false).value("token", "");
  {
    auto reply = selka::testing::roundtrip(
        port, selka::testing::request(
                  "POST", "/mcp", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_my_status","arguments":{}}})"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reply->body.find(R"(\"answeredBy\": \"the page\")"), std::string::npos) << reply->body;
    EXPECT_NE(reply->body.find(R"(\"tool\": \"get_my_status\")"), std::string::npos) << reply->body;
  }

  // Bridge on, a connection open, and a window whose web process starts
  // after both: no process of the engine holds a socket of the port.
  // (It has had an answer: one that has sent nothing is not let in yet.)
  selka::testing::Connection held(port);
  ASSERT_TRUE(held.connected());
  ASSERT_TRUE(held.send(selka::testing::request("POST", "/mcp",
                                                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                                R"({"jsonrpc":"2.0","id":3,"method":"ping"})")));
  auto pong = held.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->status, 200) << pong->body;
  const auto engine_before = descendants(app.pid());
  EXPECT_EQ(app.control({{"op", "window"}, {"label", "second"}, {"url", site.origin() + "/second"}}), (Json{{"ok", true}}));
  ASSERT_TRUE(reports.take_kind("second")) << "the second window's page did not load";
  std::vector<std::string> engine;
  for (pid_t pid : descendants(app.pid())) engine.push_back(std::to_string(pid) + " " + command_name(pid));
  EXPECT_GT(engine.size(), engine_before.size()) << "no new process of the engine for the second window";
  EXPECT_TRUE(std::ranges::any_of(engine, [](const std::string& p) { return p.find("WebKitWebProces") != std::string::npos; }))
      << ::testing::PrintToString(engine);
  EXPECT_EQ(holders_of_port(app.pid(), port), std::vector<std::string>()) << ::testing::PrintToString(engine);

  // A program the program starts holds nothing of it either.
  app.control({{"op", "eval"}, {"label", "main"}, {"script", "openSettings()"}});
  auto opened = reports.take_kind("settings");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["result"]["ok"], true) << opened->dump();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opener.string() + ".record"); }));
  std::ifstream record(opener.string() + ".record");
  std::string fds;
  for (std::string line; std::getline(record, line);)
    if (line.starts_with("fds=")) fds = line.substr(4);
  EXPECT_EQ(fds, "0=/dev/null 1=/dev/null 2=/dev/null");

  // Bridge off: the port refuses at once.
  app.control({{"op", "eval"}, {"label", "main"}, {"script", "setBridge(false)"}});
  auto off = reports.take_kind("bridge");
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["result"]["ok"], true) << off->dump();
  EXPECT_TRUE(held.closed_by_peer()) << "the idle connection stayed open";
  EXPECT_TRUE(eventually([&] { return refused(port); })) << "the port still listens: " << ::testing::PrintToString(holders_of_port(app.pid(), port));

  // Bridge on again: it binds and serves.
  app.control({{"op", "eval"}, {"label", "main"}, {"script", "setBridge(true)"}});
  auto on = reports.take_kind("bridge");
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["result"]["ok"], true) << on->dump();
  const std::string token_now = nlohmann::json::parse(std::ifstream(settings), nullptr, false).value("token", "");
  auto reply = selka::testing::roundtrip(
      port, selka::testing::request("POST", "/mcp",
                                    {{"Authorization", "Bearer " + token_now}, {"Content-Type", "application/json"}},
                                    R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  ASSERT_TRUE(reply) << "the bridge did not serve after it was turned on again";
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(app.screenshot("scene-bridge-port.png"));

  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
}

// The trusted page of the back-and-forth test: it reports each time it is
// shown and each event it hears, with a call of its own.
std::string returning_page() {
  return std::string(kPageHead) + "<h1>Trusted page</h1><script>" + kCommon + R"js(
// The call popup, made a few seconds after start, loads the same address:
// only window main (known by its user agent) reports that it is shown.
addEventListener('pageshow', e => {
  if (navigator.userAgent === 'selka2') report({kind: 'shown', persisted: e.persisted});
});
selka.event.listen('gui-test-event', async e => {
  const call = await settle(api.invoke('get_initial_tray_menu_state'));
  show('heard ' + JSON.stringify(e.payload) + ': ' + JSON.stringify(call));
  report({kind: 'trusted-heard', payload: e.payload, call});
});
)js" + "</script></body></html>";
}

// The page of another origin that the trusted page leaves for: it answers
// every event it hears with a call, and sends the window back at once.
std::string left_page() {
  return std::string(kPageHead) + "<h1>Untrusted page</h1><script>" + kCommon + R"js(
selka.event.listen('gui-test-event', async e => {
  report({kind: 'left-heard', payload: e.payload, call: await settle(api.invoke('get_initial_tray_menu_state'))});
});
report({kind: 'left-ready', at: location.origin}).then(() => history.back());
)js" + "</script></body></html>";
}

// Back from a page of another origin (another site, and the same site on
// another port), window main talks to the trusted page alone: its events,
// its calls, its line. The page that was left neither hears nor calls.
TEST(GuiApp, BackToTheTrustedPageTheLeftPageNeitherHearsNorCalls) {
  Reports reports;
  auto handler = reporting_to(reports, [](const std::string& target) {
    return target == "/left" ? left_page() : returning_page();
  });
  LoopbackServer site(handler), away(handler);
  AppProcess app({"--test-main-url=" + site.origin() + "/", "--test-control"});
  ASSERT_TRUE(app.wait_ready());
  ASSERT_TRUE(reports.take_kind("shown")) << "the trusted page did not load";
  auto line_origin = [&] { return app.control({{"op", "page_line"}})["ok"]; };
  ASSERT_TRUE(eventually([&] { return line_origin() == site.origin(); })) << "the trusted page got no line";

  const std::string hosts[] = {"localhost", "127.0.0.1"};
  int n = 0;
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    const std::string left = "http://" + host + ":" + std::to_string(away.port());
    app.control({{"op", "eval"}, {"label", "main"}, {"script", "location.href = '" + left + "/left'"}});
    auto ready = reports.take_kind("left-ready");
    ASSERT_TRUE(ready) << "the untrusted page did not load";
    EXPECT_EQ((*ready)["at"], left);
    ASSERT_TRUE(reports.take_kind("shown")) << "the trusted page was not shown again";
    EXPECT_TRUE(eventually([&] { return line_origin() == site.origin(); }))
        << "the trusted page shown again got no line";
    const std::string payload = Json{{"n", ++n}}.dump();
    EXPECT_EQ(app.control({{"op", "event"}, {"label", "main"}, {"name", "gui-test-event"}, {"payload", payload}}),
              (Json{{"ok", true}}));
    auto heard = reports.take_kind("trusted-heard");
    ASSERT_TRUE(heard) << "the trusted page shown again did not hear the event";
    EXPECT_EQ((*heard)["payload"], (Json{{"n", n}}));
    EXPECT_EQ((*heard)["call"], (Json{{"ok", true}, {"value", "visible"}}));
  }
  EXPECT_TRUE(app.screenshot("scene-back-to-trusted.png"));
  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
  for (const Json& r : reports.all()) EXPECT_NE(r.value("kind", ""), "left-heard") << r.dump();
}

// A trusted page whose frame's first, empty document is used before the
// frame's own page of the same origin arrives: the engine keeps that window
// object for the page, and with it the page API it got first.
std::string keeping_page() {
  return std::string(kPageHead) + "<iframe id=\"f\" src=\"/kept\"></iframe><script>" + kCommon + R"js(
const f = document.getElementById('f');
const kept = f.contentWindow.selka;
f.contentWindow.marker = 'first window';
f.onload = async () => report({kind: 'kept', call: await settle(kept.core.invoke('get_initial_tray_menu_state'))});
)js" + "</script></body></html>";
}

std::string kept_frame_page() {
  return std::string(kPageHead) + "<p>Frame of the trusted origin</p><script>" + kCommon + R"js(
settle(api.invoke('get_initial_tray_menu_state'))
  .then(call => report({kind: 'frame', call, marker: String(window.marker)}));
)js" + "</script></body></html>";
}

TEST(GuiApp, AWindowObjectKeptForTheNextDocumentKeepsItsPageApi) {
  Reports reports;
  LoopbackServer site(reporting_to(reports, [](const std::string& target) {
    return target == "/kept" ? kept_frame_page() : keeping_page();
  }));
  AppProcess app({"--test-main-url=" + site.origin() + "/", "--test-control"});
  ASSERT_TRUE(app.wait_ready());
  auto frame = reports.take_kind("frame");
  auto kept = reports.take_kind("kept");
  EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app.wait_exit(), 0);
  ASSERT_TRUE(frame) << "the frame's page did not report";
  ASSERT_EQ((*frame)["marker"], "first window") << "the engine made the frame's page a window object of its own";
  EXPECT_EQ((*frame)["call"], (Json{{"ok", true}, {"value", "visible"}}));
  ASSERT_TRUE(kept) << "the trusted page did not report";
  EXPECT_EQ((*kept)["call"], (Json{{"ok", true}, {"value", "visible"}}));
}

}  // namespace
}  // namespace selka::gui_test
