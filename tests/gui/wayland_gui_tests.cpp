// The program on Wayland compositors of the test's own, each on a private
// runtime folder and socket, on a laptop's 1366x768 output: weston's desktop
// shell, whose 32-unit panel no client can see, and GNOME's window manager,
// which maximizes a new window that is nearly as large as its output. What
// main asks the compositor for is read from the protocol messages the
// program writes with WAYLAND_DEBUG=client: the window geometry
// (xdg_surface.set_window_geometry) is the window with the title bar GTK
// draws, without its shadows, exactly what the compositor lays out. weston
// runs again at scale 2 (a test of its own): an output of twice the pixels,
// the same units.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_process.hpp"
#include "gui_support.hpp"
#include "loopback_server.hpp"
#include "support/private_services.hpp"
#include "support/temp_home.hpp"

namespace selka::gui_test {
namespace {

constexpr const char* kTitle = "Selka";
constexpr int kOutputWidth = 1366;
constexpr int kOutputHeight = 768;
// weston's panel along the top of its output.
constexpr int kPanel = 32;

// What a program wrote there so far.
std::string log_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Wayland compositor of the test's own: a runtime folder of its own, its
// socket there, its messages in a log beside it; stopped by its process id.
class PrivateCompositor {
 public:
  // `program` takes the socket's name as the argument `socket_option` + name.
  PrivateCompositor(std::string program, std::vector<std::string> args, const std::string& socket_option,
                    std::vector<std::string> env = {}) {
    if ((skip_ = testing::missing_program(program))) return;
    ::chmod(dir_.path().c_str(), 0700);  // a runtime folder is its user's alone
    args.insert(args.begin(), program);
    args.push_back(socket_option + kSocket);
    env.push_back("XDG_RUNTIME_DIR=" + dir_.path().string());
    std::vector<std::string> environment;
    // Nothing of an X display: the compositor runs on its own.
    for (auto& entry : testing::environment_with(env))
      if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")) environment.push_back(entry);
    const int log = ::open(log_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = testing::spawn_with(args, environment, -1, log, log);
    if (log >= 0) ::close(log);
    ready_ = pid_ > 0 && eventually([&] { return testing::accepts_connections(socket()); });
  }
  ~PrivateCompositor() { testing::stop_process(pid_); }
  PrivateCompositor(const PrivateCompositor&) = delete;
  PrivateCompositor& operator=(const PrivateCompositor&) = delete;

  const std::optional<std::string>& skip_reason() const { return skip_; }
  bool ready() const { return ready_; }
  // The socket, as a client's WAYLAND_DISPLAY may name it: a whole path.
  std::filesystem::path socket() const { return dir_.path() / kSocket; }
  std::filesystem::path log_file() const { return dir_.path() / "compositor.log"; }
  std::string log() const { return log_text(log_file()); }

 private:
  static constexpr const char* kSocket = "selka-test";
  testing::TempDir dir_{"wayland"};
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<std::string> skip_;
};

// weston's pixels per unit, as the test is told.
int output_scale() {
  const char* asked = std::getenv("SELKA_TEST_OUTPUT_SCALE");
  const int s = asked ? std::atoi(asked) : 1;
  return s > 0 ? s : 1;
}

// An output of the laptop's size in units, at the test's scale.
std::unique_ptr<PrivateCompositor> start_weston() {
  return std::make_unique<PrivateCompositor>(
      "/usr/bin/weston",
      std::vector<std::string>{"--backend=headless-backend.so", fmt::format("--width={}", kOutputWidth),
                               fmt::format("--height={}", kOutputHeight), fmt::format("--scale={}", output_scale()),
                               "--shell=desktop-shell.so", "--no-config", "--idle-time=0"},
      "--socket=");
}

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

std::string text(const Size& s) { return fmt::format("{}x{}", s.width, s.height); }

// What the program's windows of one title asked the compositor for and
// what the compositor told them, in the order of the protocol messages:
//    -> xdg_surface@18.get_toplevel(new id xdg_toplevel@19)
//    -> xdg_toplevel@19.set_title("Selka")
//    -> xdg_surface@18.set_window_geometry(26, 23, 1080, 720)
//   xdg_toplevel@19.configure(1366, 768, array[8])
struct WindowOnWayland {
  std::vector<Size> geometries;  // set_window_geometry's sizes
  std::vector<Size> configures;  // the compositor's sizes (0x0: the client's choice)
};

WindowOnWayland read_protocol(const std::string& log, const std::string& title = kTitle) {
  static const std::regex get_toplevel(R"re(-> xdg_surface@(\d+)\.get_toplevel\(new id xdg_toplevel@(\d+)\))re");
  static const std::regex set_title(R"re(-> xdg_toplevel@(\d+)\.set_title\("(.*)"\))re");
  static const std::regex geometry(R"re(-> xdg_surface@(\d+)\.set_window_geometry\(-?\d+, -?\d+, (\d+), (\d+)\))re");
  static const std::regex configure(R"re(\] xdg_toplevel@(\d+)\.configure\((\d+), (\d+), )re");
  static const std::regex destroyed(R"re(-> xdg_(surface|toplevel)@(\d+)\.destroy\(\))re");
  WindowOnWayland out;
  std::map<std::string, std::string> surface_of;  // toplevel -> its surface
  std::set<std::string> main_toplevels;
  std::istringstream lines(log);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, get_toplevel)) {
      surface_of[m[2]] = m[1];
    } else if (std::regex_search(line, m, set_title)) {
      if (m[2] == title) main_toplevels.insert(m[1]);
      else main_toplevels.erase(m[1]);
    } else if (std::regex_search(line, m, geometry)) {
      for (const auto& toplevel : main_toplevels)
        if (surface_of[toplevel] == m[1]) out.geometries.push_back({std::stoi(m[2]), std::stoi(m[3])});
    } else if (std::regex_search(line, m, configure)) {
      if (main_toplevels.contains(m[1])) out.configures.push_back({std::stoi(m[2]), std::stoi(m[3])});
    } else if (std::regex_search(line, m, destroyed)) {
      // Ids are used again once their object is gone.
      if (m[1] == "toplevel") main_toplevels.erase(m[2]);
      std::erase_if(surface_of, [&](const auto& entry) { return entry.first == m[2] || entry.second == m[2]; });
    }
  }
  return out;
}

// The trusted page: it says when it has loaded, and on the test's word
// maximizes its window or tells its size, through the program's services.
std::string page() {
  return reporting_page(R"js(
window.maximize = () => window.selka.core.invoke('window.internal_toggle_maximize').then(
    () => report({kind: 'maximized'}), e => report({kind: 'maximized', error: String(e)}));
window.toggleStatus = () => window.selka.core.invoke('toggle_status_window').then(
    () => report({kind: 'status'}), e => report({kind: 'status', error: String(e)}));
window.tellSize = () => window.selka.core.invoke('window.inner_size').then(
    size => report({kind: 'size', size}), e => report({kind: 'size', error: String(e)}));)js");
}

// The program started on the compositor, with the test's pages, its
// protocol messages in a file.
class OnWayland : public ::testing::Test {
 protected:
  // `seat`: the compositor offers one. weston's headless output has no
  // input at all, and GTK itself then says at its start that it finds no
  // keyboard; any other critical still fails the test.
  void start_on(const PrivateCompositor& compositor, bool seat) {
    seat_ = seat;
    env_.set("WAYLAND_DISPLAY", compositor.socket().string());
    env_.set("DISPLAY", std::nullopt);
    env_.set("GDK_BACKEND", "wayland");
    env_.set("WAYLAND_DEBUG", "client");
    if (!seat) env_.set("G_DEBUG", std::nullopt);
    site_ = std::make_unique<LoopbackServer>(reporting_to(reports_, [](const std::string&) { return page(); }));
  }

  // The protocol messages of the test's runs, one file each, kept with the
  // results. The scale is in the name: the runs at scale 1 and 2 are two
  // tests that may run at once, and one file each read the other's messages.
  std::filesystem::path protocol_file() const {
    return results_dir() / fmt::format("wayland-scale{}-{}-{}.log", output_scale(),
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name(), ++runs_);
  }

  // One start of the program that shows main, lets `meanwhile` act, and
  // ends through its exit: what main asked for and heard meanwhile.
  WindowOnWayland run(const std::function<void(AppProcess&, const std::filesystem::path&)>& meanwhile = {}) {
    const std::filesystem::path protocol = protocol_file();
    {
      AppProcess app({"--test-main-url=" + site_->origin() + "/", "--test-control"}, {}, protocol.string());
      EXPECT_TRUE(app.wait_ready());
      EXPECT_TRUE(reports_.take_kind("loaded")) << "the page did not load";
      EXPECT_TRUE(eventually([&] { return !read_protocol(log_text(protocol)).geometries.empty(); }))
          << "main never asked for a window geometry";
      if (meanwhile) meanwhile(app, protocol);
      EXPECT_EQ(app.control({{"op", "exit"}, {"code", 0}}), (Json{{"ok", true}}));
      EXPECT_EQ(app.wait_exit(), 0);
    }
    const std::string log = log_text(protocol);
    EXPECT_EQ(unexpected_criticals(log), "");
    return read_protocol(log);
  }

  // Criticals other than GTK's own at a compositor without a seat.
  std::string unexpected_criticals(const std::string& log) const {
    std::istringstream lines(log);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("CRITICAL") == std::string::npos) continue;
      if (!seat_ && line.find("gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed") != std::string::npos)
        continue;
      out += line + "\n";
    }
    return out;
  }

  Reports reports_;

 private:
  testing::ScopedEnv env_;
  std::unique_ptr<LoopbackServer> site_;
  bool seat_ = true;
  mutable int runs_ = 0;
};

// Every window geometry the window asked for fits the output less a panel:
// the whole window, title bar and all, on screen. Main used to ask for
// 1080x805, its content at the stored 1080x768 and GTK's title bar on top.
::testing::AssertionResult fit_under_a_panel(const WindowOnWayland& seen) {
  if (seen.geometries.empty()) return ::testing::AssertionFailure() << "no window geometry";
  for (const Size& g : seen.geometries)
    if (g.width > kOutputWidth || g.height > kOutputHeight - kPanel)
      return ::testing::AssertionFailure() << "asked for " << text(g) << " on a " << kOutputWidth << "x"
                                           << kOutputHeight << " output with a " << kPanel << "-unit panel";
  return ::testing::AssertionSuccess();
}

Size stored_size() {
  const auto stored = stored_geometry();
  if (!stored) return {};
  return {static_cast<int>((*stored)["width"].get<double>()), static_cast<int>((*stored)["height"].get<double>())};
}

// The first start and the next one, on weston with its panel: main fits
// both times, at its configured width, and the size stored is that of the
// content below the title bar, which the next start shows again.
TEST_F(OnWayland, MainWithItsTitleBarFitsWestonsOutputLessItsPanelAtTheFirstAndTheNextStart) {
  const auto weston = start_weston();
  if (weston->skip_reason()) GTEST_SKIP() << *weston->skip_reason();
  ASSERT_TRUE(weston->ready()) << "weston did not start:\n" << weston->log();
  start_on(*weston, false);
  std::filesystem::remove(stored_geometry_file());

  const WindowOnWayland first = run();
  EXPECT_TRUE(fit_under_a_panel(first)) << "at the first start";
  ASSERT_FALSE(first.geometries.empty());
  const Size shown = first.geometries.back();
  EXPECT_EQ(shown.width, 1080);
  const Size stored = stored_size();
  EXPECT_EQ(stored.width, shown.width) << stored_geometry().value_or(Json()).dump();
  EXPECT_TRUE(stored.height > 0 && stored.height < shown.height)
      << "stored " << text(stored) << " for a window of " << text(shown) << " with its title bar";

  const WindowOnWayland next = run();
  EXPECT_TRUE(fit_under_a_panel(next)) << "at the next start";
  ASSERT_FALSE(next.geometries.empty());
  EXPECT_EQ(text(next.geometries.back()), text(shown));
  EXPECT_EQ(text(stored_size()), text(stored));
}

// A place stored in an X11 session stays stored through a Wayland session,
// which cannot know where its windows are (a run there wrote 0,0); a size
// larger than the output is cut for the show, and the cut size is stored.
TEST_F(OnWayland, AStoredX11PlaceIsKeptAndASizeTooLargeIsCutAndStored) {
  const auto weston = start_weston();
  if (weston->skip_reason()) GTEST_SKIP() << *weston->skip_reason();
  ASSERT_TRUE(weston->ready()) << "weston did not start:\n" << weston->log();
  start_on(*weston, false);
  write_text(stored_geometry_file(), R"({"width":1200.0,"height":900.0,"x":400.0,"y":150.0})");

  const WindowOnWayland seen = run();
  EXPECT_TRUE(fit_under_a_panel(seen));
  const auto stored = stored_geometry();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["x"], 400.0) << stored->dump();
  EXPECT_EQ((*stored)["y"], 150.0) << stored->dump();
  ASSERT_FALSE(seen.geometries.empty());
  EXPECT_EQ(text(stored_size()).substr(0, 5), "1200x") << stored->dump();
  EXPECT_LT(stored_size().height, seen.geometries.back().height) << stored->dump();
}

// A popup's fixed size is cut to the output less the room for panels as
// main's is, and the window-state file keeps the cut size and the place
// stored before: the status popup, with a size stored for a larger screen
// (the window-state file keeps pixels).
TEST_F(OnWayland, APopupsSizeIsCutLikeMainsAndItsStoredPlaceKept) {
  const auto weston = start_weston();
  if (weston->skip_reason()) GTEST_SKIP() << *weston->skip_reason();
  ASSERT_TRUE(weston->ready()) << "weston did not start:\n" << weston->log();
  start_on(*weston, false);
  const int s = output_scale();
  const auto state_file = data_folder() / ".window-state.json";
  write_text(state_file,
             fmt::format(R"({{"status-popup":{{"width":{},"height":{},"x":100,"y":200}}}})", 1200 * s, 900 * s));

  WindowOnWayland popup;
  run([&](AppProcess& app, const std::filesystem::path& protocol) {
    EXPECT_EQ(app.control({{"op", "eval"}, {"label", "main"}, {"script", "toggleStatus()"}}), (Json{{"ok", true}}));
    auto shown = reports_.take_kind("status");
    EXPECT_TRUE(shown && !shown->contains("error")) << (shown ? shown->dump() : "no answer");
    EXPECT_TRUE(eventually([&] {
      popup = read_protocol(log_text(protocol), "");
      return !popup.geometries.empty();
    })) << "the status popup never showed";
  });
  EXPECT_TRUE(fit_under_a_panel(popup)) << "the status popup";
  ASSERT_FALSE(popup.geometries.empty());
  EXPECT_EQ(popup.geometries.back().width, 1200);
  std::ifstream in(state_file);
  const Json stored = Json::parse(in, nullptr, false);
  EXPECT_EQ(stored, Json::parse(fmt::format(R"({{"status-popup":{{"width":{},"height":{},"x":100,"y":200}}}})",
                                            1200 * s, popup.geometries.back().height * s)));
}

// GNOME's window manager maximizes a new window nearly as large as its
// output at once: main no longer is, and once the user maximizes it, what
// is stored at the exit is still the size it had before, not the
// maximized one (which a later start would show as its normal size, so
// that an unmaximize never made it smaller).
TEST_F(OnWayland, UnderGnomesWindowManagerTheStoredGeometryIsTheNormalOneAfterAMaximize) {
  testing::PrivateBus bus;
  if (bus.skip_reason()) GTEST_SKIP() << *bus.skip_reason();
  PrivateCompositor mutter("/usr/bin/mutter",
                           {"--wayland", "--headless", "--no-x11", "--virtual-monitor",
                            fmt::format("{}x{}", kOutputWidth, kOutputHeight)},
                           "--wayland-display=", {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  if (mutter.skip_reason()) GTEST_SKIP() << *mutter.skip_reason();
  ASSERT_TRUE(mutter.ready()) << "mutter did not start:\n" << mutter.log();
  start_on(mutter, true);
  std::filesystem::remove(stored_geometry_file());

  const Size maximized{kOutputWidth, kOutputHeight};
  std::optional<Size> normal;
  run([&](AppProcess& app, const std::filesystem::path& protocol) {
    const WindowOnWayland before = read_protocol(log_text(protocol));
    EXPECT_TRUE(fit_under_a_panel(before));
    EXPECT_TRUE(std::ranges::find(before.configures, maximized) == before.configures.end())
        << "main was maximized at once";
    EXPECT_EQ(app.control({{"op", "eval"}, {"label", "main"}, {"script", "tellSize()"}}), (Json{{"ok", true}}));
    if (auto size = reports_.take_kind("size"); size && size->contains("size"))
      normal = Size{(*size)["size"]["width"].get<int>(), (*size)["size"]["height"].get<int>()};
    EXPECT_EQ(app.control({{"op", "eval"}, {"label", "main"}, {"script", "maximize()"}}), (Json{{"ok", true}}));
    auto done = reports_.take_kind("maximized");
    EXPECT_TRUE(done && !done->contains("error")) << (done ? done->dump() : "no answer");
    EXPECT_TRUE(eventually([&] {
      const auto heard = read_protocol(log_text(protocol)).configures;
      return std::ranges::find(heard, maximized) != heard.end();
    })) << "mutter did not maximize main";
    // The program has heard the maximized size once the page reads it.
    EXPECT_TRUE(eventually([&] {
      app.control({{"op", "eval"}, {"label", "main"}, {"script", "tellSize()"}});
      auto size = reports_.take_kind("size");
      return size && size->contains("size") && (*size)["size"]["width"] == kOutputWidth;
    })) << "main never took the maximized size";
  });
  ASSERT_TRUE(normal) << "the page did not tell main's size";
  EXPECT_EQ(text(stored_size()), text(*normal)) << "the size before the maximize";
}

}  // namespace
}  // namespace selka::gui_test
