// The program ended as a logout, `kill` or Ctrl+C in its terminal end it,
// beside the quit from its menu, under a virtual X server: each runs the
// exit's steps (main's moved geometry stored, the agent bridge stopped, the
// headset's keys given back through the key-mapping tool) and ends with
// status 0, leaving in the runtime folder only what a next start needs. A
// second signal while the exit runs ends the program at once; a signal
// during the start still ends it through the exit; a signal the program was
// started with ignored stays ignored.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "gui_support.hpp"
#include "loopback_server.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "support/temp_home.hpp"

namespace selka::gui_test {

bool move_process_window(int pid, int x, int y);  // x11_move.cpp

namespace {

namespace fs = std::filesystem;

constexpr const char* kHeadset = "/dev/hidraw7";
// The tool's arguments for the test's headset (vendor 0x1234, product 0xab):
// the keys given back, and the three call keys mapped to nothing.
constexpr const char* kKeysGivenBack =
    R"(property|--matching|{"VendorID":0x1234,"ProductID":0xab}|--set|{"UserKeyMapping":[]})";
constexpr const char* kKeysTaken =
    R"(property|--matching|{"VendorID":0x1234,"ProductID":0xab}|--set|{"UserKeyMapping":[)"
    R"({"HIDKeyboardModifierMappingSrc":0xb00000020,"HIDKeyboardModifierMappingDst":0x0},)"
    R"({"HIDKeyboardModifierMappingSrc":0xb0000002f,"HIDKeyboardModifierMappingDst":0x0},)"
    R"({"HIDKeyboardModifierMappingSrc":0xc000000cf,"HIDKeyboardModifierMappingDst":0x0}]})";

// The page starts the headset and makes the tray icon when the test asks,
// and reports each answer.
std::string page() {
  return R"html(<!doctype html><html><head><meta charset="utf-8"><title>Selka test page</title></head><body>
<h1>Signals</h1><script>
const api = window.selka.core;
function report(obj) { return fetch('/report', {method: 'POST', body: JSON.stringify(obj)}); }
async function settle(p) { try { return {ok: true, value: await p}; } catch (e) { return {ok: false, error: e}; } }
window.prepare = async () => {
  const headset = await settle(api.invoke('headset_start', {deviceId: ')html" +
         std::string(kHeadset) + R"html('}));
  const icon = await api.invoke('image.from_rgba', {rgba: Array(16 * 16 * 4).fill(200), width: 16, height: 16});
  const tray = await settle(api.invoke('tray.create', {id: 'selka-main', icon, tooltip: 'Selka'}));
  await report({kind: 'prepared', headset, tray});
};
if (navigator.userAgent === 'selka2') report({kind: 'loaded'});
</script></body></html>)html";
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below the folder, as paths relative to it.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(fs::relative(it->path(), folder).string());
  return out;
}

// What the program may leave in its runtime folder: the single-instance
// lock that every start takes, in the program's private folder.
const std::set<std::string> kLeftForTheNextStart{"com.drennet.selka", "com.drennet.selka/instance.lock"};

// The signal numbers of one mask line of /proc/<pid>/status ("SigIgn:", ...).
std::set<int> signal_mask(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::set<int> out;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(name + ":")) continue;
    const std::uint64_t mask = std::stoull(line.substr(name.size() + 1), nullptr, 16);
    for (int n = 1; n <= 64; ++n)
      if (mask & (std::uint64_t{1} << (n - 1))) out.insert(n);
  }
  return out;
}

// One test's world: a private home with its own runtime folder, the agent
// bridge turned on at a free port, the key-mapping tool (the stand-in, or a
// script in front of it) and the page's server. The program started last
// ends first, before its home goes.
class SignalExit : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.add_cache_and_runtime();
    const fs::path data = home_.root() / "data" / "com.drennet.selka";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    settings_ = data / "mcp.json";
    std::ofstream(settings_) << Json{{"isEnabled", true}, {"port", port_}}.dump();
    fs::permissions(settings_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    geometry_ = data / "main-window-geometry.json";
    fs::create_directories(tools());
    fs::copy_file(SELKA_HOTKEY_TOOL_STANDIN, standin());
  }

  fs::path runtime() const { return home_.root() / "runtime"; }
  fs::path tools() const { return home_.root() / "tools"; }
  fs::path standin() const { return tools() / "hidutil"; }

  // The stand-in's runs so far, each its arguments joined by '|'.
  std::vector<std::string> tool_runs() const {
    std::vector<std::string> out;
    std::ifstream in(standin().string() + ".runs");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("args=")) out.push_back(line.substr(5, line.rfind(" stdin=") - 5));
    return out;
  }

  std::optional<Json> stored_geometry() const {
    auto text = read_text(geometry_);
    if (!text) return std::nullopt;
    Json j = Json::parse(*text, nullptr, false);
    return j.is_discarded() ? std::nullopt : std::optional<Json>(j);
  }

  bool send(int signal) const { return ::kill(app_->pid(), signal) == 0; }

  bool bridge_listens() const { return selka::testing::Connection(port_).connected(); }

  std::vector<std::string> args(const fs::path& tool) const {
    return {"--test-main-url=" + site_.origin() + "/", "--test-control", "--test-report-moves",
            "--test-key-mapping-tool=" + tool.string(), std::string("--test-headset=") + kHeadset};
  }

  // Starts the program with the bridge up, the headset's keys taken through
  // the tool and the tray icon made, and moves main to (x, y) as the window
  // manager would. The tool has run twice: the start's sweep gave the keys
  // back, the headset's start took them.
  void start_prepared(const fs::path& tool, int x, int y, std::vector<int> ignored = {}) {
    app_.emplace(args(tool), std::move(ignored));
    ASSERT_TRUE(app_->wait_ready());
    ASSERT_TRUE(reports_.take_kind("loaded")) << "the page did not load";
    ASSERT_TRUE(eventually([&] { return bridge_listens(); })) << "the bridge did not start";
    app_->control({{"op", "eval"}, {"label", "main"}, {"script", "prepare()"}});
    auto prepared = reports_.take_kind("prepared");
    ASSERT_TRUE(prepared) << "the page did not start the headset";
    ASSERT_EQ((*prepared)["headset"]["ok"], true) << prepared->dump();
    ASSERT_EQ((*prepared)["tray"]["ok"], true) << prepared->dump();
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{kKeysGivenBack, kKeysTaken}));
    EXPECT_TRUE(entries(runtime()).contains("com.drennet.selka/tray-icons/selka-main-1.png"))
        << ::testing::PrintToString(entries(runtime()));
    ASSERT_TRUE(move_process_window(app_->pid(), x, y)) << "the program shows no window";
    // The program has heard of the move once it says so.
    ASSERT_TRUE(app_->take([&](const Json& j) { return j.contains("moved") && j["moved"] == Json{{"x", x}, {"y", y}}; }))
        << "the program did not hear of the move";
  }

  // The exit's steps before the tool's are done: main's moved position
  // stored, the bridge's port closed.
  void expect_exit_steps_done(int x, int y) {
    auto geometry = stored_geometry();
    ASSERT_TRUE(geometry) << "main's geometry was not stored";
    EXPECT_EQ((*geometry)["x"], x) << geometry->dump();
    EXPECT_EQ((*geometry)["y"], y) << geometry->dump();
    EXPECT_GT((*geometry)["width"].get<double>(), 0) << geometry->dump();
    // The bridge's server closes its port once it hears the stop.
    EXPECT_TRUE(eventually([&] { return !bridge_listens(); })) << "the agent bridge still listens";
  }

  selka::testing::PrivateHome home_{"signal"};
  const std::uint16_t port_ = selka::testing::free_port();
  fs::path settings_, geometry_;
  Reports reports_;
  LoopbackServer site_{reporting_to(reports_, [](const std::string&) { return page(); })};
  std::optional<AppProcess> app_;
};

// ---- one way to end the program a row ----

struct Ending {
  const char* name;
  int signal;  // 0: the menu's quit, by its accelerator
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class EndingTheProgram : public SignalExit, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndingTheProgram, RunsTheExitStepsAndLeavesOnlyWhatTheNextStartNeeds) {
  const Ending& ending = GetParam();
  // Each row moves main somewhere else.
  const int x = 40 + ending.signal * 7, y = 30 + ending.signal * 5;
  start_prepared(standin(), x, y);
  if (HasFatalFailure()) return;
  if (ending.signal == 0) {
    ASSERT_TRUE(app_->post({{"op", "accelerator"}, {"key", "q"}, {"ctrl", true}}));
  } else {
    ASSERT_TRUE(send(ending.signal));
  }
  EXPECT_EQ(app_->wait_exit(), 0);
  expect_exit_steps_done(x, y);
  EXPECT_EQ(tool_runs(), (std::vector<std::string>{kKeysGivenBack, kKeysTaken, kKeysGivenBack}));
  EXPECT_EQ(entries(runtime()), kLeftForTheNextStart);
}

INSTANTIATE_TEST_SUITE_P(Endings, EndingTheProgram,
                         ::testing::Values(Ending{"QuitFromTheMenu", 0}, Ending{"Sigterm", SIGTERM},
                                           Ending{"Sigint", SIGINT}, Ending{"Sighup", SIGHUP}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// ---- a second signal while the exit runs ----

struct TwoSignals {
  const char* name;
  int first;
  int second;
};

void PrintTo(const TwoSignals& signals, std::ostream* out) { *out << signals.name; }

class SecondSignal : public SignalExit, public ::testing::WithParamInterface<TwoSignals> {
 protected:
  // In front of the stand-in: the run that gives the keys back after they
  // were taken (the exit's) writes its process id to hidutil.held and waits
  // for a line on hidutil.release, which the test never writes.
  fs::path holding_tool() {
    const fs::path script = tools() / "holding-hidutil";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "case \"$5\" in\n"
                          << "  *'[]'*) if [ -e \"$0.taken\" ]; then\n"
                          << "    echo $$ > \"$0.held.new\" && mv \"$0.held.new\" \"$0.held\"\n"
                          << "    read line < \"$0.release\"\n"
                          << "  fi ;;\n"
                          << "  *) : > \"$0.taken\" ;;\n"
                          << "esac\n"
                          << "exec '" << standin().string() << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    ::mkfifo((script.string() + ".release").c_str(), 0600);
    held_file_ = script.string() + ".held";
    return script;
  }

  // The held tool's process, once it holds.
  std::optional<pid_t> held_tool() const {
    auto text = read_text(held_file_);
    if (!text || !text->ends_with("\n")) return std::nullopt;
    return static_cast<pid_t>(std::stol(*text));
  }

  void TearDown() override {
    // Outlives the program it was started by: stopped by its process id.
    if (auto pid = held_tool()) ::kill(*pid, SIGKILL);
  }

  fs::path held_file_;
};

TEST_P(SecondSignal, EndsTheProgramAtOnceWhileAnExitStepHolds) {
  const TwoSignals& signals = GetParam();
  const int x = 61, y = 47;
  start_prepared(holding_tool(), x, y);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(send(signals.first));
  ASSERT_TRUE(eventually([&] { return held_tool() || !app_->running(); }));
  ASSERT_TRUE(held_tool()) << "the program ended without running the key-mapping tool";
  // The steps before the tool's are done, and the program waits for it.
  expect_exit_steps_done(x, y);
  EXPECT_TRUE(app_->running());

  ASSERT_TRUE(send(signals.second));
  EXPECT_EQ(app_->wait_exit(), 128 + signals.second) << "the second signal did not end the program itself";
  EXPECT_EQ(::kill(*held_tool(), 0), 0) << "the program did not end while the tool still held its exit";
  EXPECT_EQ(tool_runs(), (std::vector<std::string>{kKeysGivenBack, kKeysTaken}));
}

INSTANTIATE_TEST_SUITE_P(Pairs, SecondSignal,
                         ::testing::Values(TwoSignals{"SigtermTwice", SIGTERM, SIGTERM},
                                           TwoSignals{"CtrlCTwice", SIGINT, SIGINT},
                                           TwoSignals{"SighupThenSigterm", SIGHUP, SIGTERM}),
                         [](const ::testing::TestParamInfo<TwoSignals>& info) { return std::string(info.param.name); });

// ---- a signal during the start ----

// Whether the process has the file open.
bool holds_open(pid_t pid, const fs::path& file) {
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (fs::read_symlink(it->path(), ec) == file) return true;
  return false;
}

// The start waits for the single-instance lock while another start seems to
// hold it (one between taking the lock and listening, or ending): a signal
// then ends the start at once with status 0, before the display is open and
// without taking the lock, and leaves what the next start needs. (It had
// slept through its pauses, started up once the lock was free and only
// then ended through its exit.)
TEST_F(SignalExit, ASignalWhileTheStartWaitsForTheLocksHolderEndsItAtOnce) {
  using namespace std::chrono_literals;
  const fs::path folder = runtime() / "com.drennet.selka";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const fs::path lock_path = folder / "instance.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  app_.emplace(args(standin()));
  // The program's own descriptor: until the exec, the forked test holds
  // the test's.
  const auto waits_for_the_lock = [&] {
    std::error_code ec;
    const fs::path process = "/proc/" + std::to_string(app_->pid());
    if (fs::read_symlink(process / "exe", ec) != fs::path(SELKA_GUI_APP)) return false;
    return holds_open(app_->pid(), lock_path);
  };
  const bool waited = eventually(waits_for_the_lock);
  if (waited) {
    EXPECT_TRUE(send(SIGTERM));
    // Still held by the test: the start ends without it.
    EXPECT_EQ(app_->wait_exit(), 0);
  }
  ::close(lock);
  ASSERT_TRUE(waited) << "the start never opened the lock";
  EXPECT_FALSE(bridge_listens());
  EXPECT_EQ(entries(runtime()), kLeftForTheNextStart);
}

// ---- a second start that waits for an instance that does not answer ----

// The running instance is stopped (a frozen program) when a second start
// hands its request over: the second start waits for the answer, and an
// exit signal ends that wait at once, with status 0 (it waited out its 30 s
// and ended with 101). The running instance is left alone: once it goes on,
// it carries the starts out and ends as usual.
TEST_F(SignalExit, ASecondStartWaitingForAStoppedInstanceEndsOnASignal) {
  using namespace std::chrono_literals;
  app_.emplace(args(standin()));
  ASSERT_TRUE(app_->wait_ready());
  ASSERT_TRUE(reports_.take_kind("loaded")) << "the page did not load";
  const fs::path lock_path = runtime() / "com.drennet.selka" / "instance.lock";
  ASSERT_TRUE(send(SIGSTOP));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    AppProcess second({"--test-main-url=" + site_.origin() + "/"});
    // The second start has opened the lock that the first holds; what it
    // does next, handing its request over, takes no time.
    ASSERT_TRUE(eventually([&] { return holds_open(second.pid(), lock_path); }))
        << "the second start never opened the lock";
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(second.running()) << "the second start did not wait";
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(second.pid(), signal), 0);
    EXPECT_EQ(second.wait_exit(), 0);
    // Generous for a loaded machine; the wait it ends is 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s) << "the signal did not end the wait";
  }
  ASSERT_TRUE(send(SIGCONT));
  EXPECT_EQ(app_->control({{"op", "scheme_hits"}}).value("ok", Json()), 0) << "the running instance did not go on";
  EXPECT_EQ(app_->control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app_->wait_exit(), 0);
}

// Past the stopped instance's queue of connections (it takes 17), a second
// start's connect finds no room. It is not stuck there: every start, those
// in the queue and those behind it alike, ends on an exit signal at once
// with status 0 (those behind it had blocked in connect() until the
// instance went on).
TEST_F(SignalExit, SecondStartsPastAStoppedInstancesQueueEndOnASignal) {
  using namespace std::chrono_literals;
  app_.emplace(args(standin()));
  ASSERT_TRUE(app_->wait_ready());
  ASSERT_TRUE(reports_.take_kind("loaded")) << "the page did not load";
  ASSERT_TRUE(send(SIGSTOP));
  std::vector<std::unique_ptr<AppProcess>> starts;
  for (int i = 0; i < 20; ++i) starts.push_back(
        std::make_unique<AppProcess>(std::vector<std::string>{"--test-main-url=" + site_.origin() + "/", "tel:+4930123"}));
  // Each start has opened the lock that the first holds (from there on it
  // hears the exit signals) and has had its time to reach the queue.
  const fs::path lock_path = runtime() / "com.drennet.selka" / "instance.lock";
  for (auto& start : starts) ASSERT_TRUE(eventually([&] { return holds_open(start->pid(), lock_path); }));
  std::this_thread::sleep_for(1s);
  for (auto& start : starts) ASSERT_TRUE(start->running()) << "a second start did not wait";
  const auto signalled = std::chrono::steady_clock::now();
  for (auto& start : starts) ASSERT_EQ(::kill(start->pid(), SIGTERM), 0);
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i]->wait_exit(), 0) << "start " << i;
  // Generous for a loaded machine; the wait it ends is 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s) << "a signal did not end a start";
  ASSERT_TRUE(send(SIGCONT));
  EXPECT_EQ(app_->control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
  EXPECT_EQ(app_->wait_exit(), 0);
}

// ---- a signal in the program's first moments ----

// The program holds between the configuration's build and the shell's start
// (nothing of the shell, the display or the loop exists yet): each exit
// signal then ends it through its exit with status 0, leaving only what the
// next start needs. (Before main runs, while the dynamic loader binds the
// desktop's libraries, nothing of the program's can hear a signal.)
TEST_F(SignalExit, ASignalBeforeTheShellStartsEndsTheProgramWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    const fs::path go_on = home_.root() / ("go-on-" + std::to_string(signal));
    auto with_hold = args(standin());
    with_hold.push_back("--test-hold-start=" + go_on.string());
    app_.emplace(with_hold);
    ASSERT_TRUE(app_->take([](const Json& j) { return j.contains("holding"); })) << "the program did not hold";
    ASSERT_TRUE(send(signal));
    std::ofstream(go_on).flush();
    EXPECT_EQ(app_->wait_exit(), 0);
    EXPECT_FALSE(bridge_listens());
    const auto left = entries(runtime());
    EXPECT_TRUE(std::ranges::includes(kLeftForTheNextStart, left)) << ::testing::PrintToString(left);
    app_.reset();
  }
}

// ---- a signal the program was started with ignored ----

// As nohup starts it: SIGHUP stays ignored (a closed terminal leaves the
// program running), while SIGTERM and SIGINT end it through its exit.
TEST_F(SignalExit, ASignalIgnoredAtTheStartStaysIgnored) {
  const int x = 83, y = 71;
  start_prepared(standin(), x, y, {SIGHUP});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(signal_mask(app_->pid(), "SigIgn").contains(SIGHUP));
  const auto caught = signal_mask(app_->pid(), "SigCgt");
  EXPECT_TRUE(caught.contains(SIGTERM) && caught.contains(SIGINT)) << ::testing::PrintToString(caught);
  ASSERT_TRUE(send(SIGHUP));
  EXPECT_EQ(app_->control({{"op", "scheme_hits"}}).value("ok", Json()), 0) << "the program did not go on";
  EXPECT_TRUE(app_->running());
  ASSERT_TRUE(send(SIGTERM));
  EXPECT_EQ(app_->wait_exit(), 0);
  expect_exit_steps_done(x, y);
}

}  // namespace
}  // namespace selka::gui_test
