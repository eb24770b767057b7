// The geometry of "main" across runs of the application on the headless
// shell, and the order of the exit steps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "headset_hid/suppression.hpp"
#include "mcp/state.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "windows/main_window_geometry.hpp"

namespace selka::windows {
namespace {

std::filesystem::path stored_file() { return *util::application_data_dir() / kGeometryFileName; }

class GeometryApp : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::remove(stored_file());
  }
  void TearDown() override {
    std::filesystem::remove(stored_file());
    TempHome::TearDown();
  }

  static void store(std::string_view text) {
    ASSERT_TRUE(util::ensure_dir(stored_file().parent_path(), 0700));
    ASSERT_TRUE(util::write_file_atomic(stored_file(), text, 0644));
  }
  static std::optional<std::string> stored() {
    auto text = util::read_file(stored_file());
    return text ? std::optional(*text) : std::nullopt;
  }
  static backends::headless::WindowState main_state(selka::testing::RunningApp& app) {
    auto w = app.backend.window_state("main");
    EXPECT_TRUE(w && *w);
    return (w && *w) ? **w : backends::headless::WindowState{};
  }
  // The log's lines about "main" that touch its geometry or appearance.
  static std::vector<std::string> main_requests(selka::testing::RunningApp& app) {
    std::vector<std::string> out;
    for (auto& line : selka::testing::requests(app.backend.take_log()))
      if (line == "set_size main" || line == "set_position main" || line == "show main" || line == "hide main")
        out.push_back(line);
    return out;
  }
};

TEST_F(GeometryApp, StoredGeometryIsAppliedBeforeMainIsShown) {
  store(R"({"width":1200,"height":900,"x":100,"y":80})");
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(main_requests(app), (std::vector<std::string>{"set_size main", "set_position main", "show main"}));
  auto main = main_state(app);
  EXPECT_EQ(main.size.width, 1200u);
  EXPECT_EQ(main.size.height, 900u);
  EXPECT_EQ(main.position.x, 100);
  EXPECT_EQ(main.position.y, 80);
  EXPECT_EQ(app.exit(), 0);
  EXPECT_EQ(stored(), R"({"width":1200.0,"height":900.0,"x":100.0,"y":80.0})");
}

TEST_F(GeometryApp, AtLoginTheGeometryIsAppliedToTheHiddenWindow) {
  store("[1000,760,30,40]");
  selka::testing::RunningApp app({"selka", "--launched-by-autostart"});
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(main_requests(app), (std::vector<std::string>{"set_size main", "set_position main", "hide main"}));
  EXPECT_EQ(main_state(app).size.width, 1000u);
}

// A start in the background sizes main for its first show; if that show
// never comes, the user never saw a geometry: the exit leaves the stored
// file as it was. The geometry main has once shown is stored.
TEST_F(GeometryApp, ARunThatNeverShowsMainLeavesTheStoredFileAsItWas) {
  const std::string hand_edited = "{ \"width\": 900, \"height\": 600, \"x\": 400, \"y\": 150 }\n";
  store(hand_edited);
  {
    selka::testing::RunningApp app({"selka", "--launched-by-autostart"});
    ASSERT_TRUE(app.ready());
    auto main = app.backend.handle().get_window("main");
    ASSERT_TRUE(main);
    // Changed while hidden, as a window's own fitting changes it.
    ASSERT_TRUE(main->set_size({900, 744}));
    ASSERT_TRUE(main->set_position({400, 24}));
    (void)app.backend.take_log();
    EXPECT_EQ(app.exit(), 0);
  }
  EXPECT_EQ(stored(), hand_edited);

  selka::testing::RunningApp app({"selka", "--launched-by-autostart"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.backend.second_instance({"selka"}, "/"));
  ASSERT_TRUE(app.backend.user_move("main", {300, 200}));
  EXPECT_EQ(app.exit(), 0);
  // (The restore fitted the stored height to the minimum of 750.)
  EXPECT_EQ(stored(), R"({"width":900.0,"height":750.0,"x":300.0,"y":200.0})");
}

// A session that cannot know where its windows are (Wayland: the
// compositor places them, every position reads 0,0) stores the size and
// keeps the place stored before, in an X11 session say; with no place
// stored, the one it read is all there is.
TEST_F(GeometryApp, WhereTheSessionCannotKnowThePlaceTheStoredPlaceIsKept) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string after;
  };
  const Case cases[] = {
      {"a place stored before", R"({"width":1200,"height":900,"x":300,"y":200})",
       R"({"width":1000.0,"height":800.0,"x":300.0,"y":200.0})"},
      {"nothing stored", std::nullopt, R"({"width":1000.0,"height":800.0,"x":0.0,"y":0.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(stored_file());
    if (c.stored) store(*c.stored);
    selka::testing::RunningApp app({"selka"}, backends::headless::Options{.positions_known = false});
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(app.backend.user_resize("main", {1000, 800}));
    ASSERT_TRUE(app.backend.user_move("main", {500, 400}));
    EXPECT_EQ(app.exit(), 0);
    EXPECT_EQ(stored(), c.after);
  }
}

TEST_F(GeometryApp, OffScreenPositionIsPulledOntoTheMonitor) {
  store(R"({"width":1200,"height":900,"x":4000,"y":-3000})");
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  // The headless monitor's work area is 1920 x 1040 at the origin.
  auto main = main_state(app);
  EXPECT_EQ(main.size.width, 1200u);
  EXPECT_EQ(main.size.height, 900u);
  EXPECT_EQ(main.position.x, 720);
  EXPECT_EQ(main.position.y, 0);
}

TEST_F(GeometryApp, MissingOrCorruptFileLeavesTheConfiguredSizeAndIsNotRewritten) {
  for (std::optional<std::string_view> content :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"{\"width\":1200,"},
        std::optional<std::string_view>{"[1,2,3]"}, std::optional<std::string_view>{"\xff\xfe"}}) {
    std::filesystem::remove(stored_file());
    if (content) store(*content);
    selka::testing::RunningApp app;
    ASSERT_TRUE(app.ready());
    EXPECT_EQ(main_requests(app), (std::vector<std::string>{"show main"}));
    auto main = main_state(app);
    EXPECT_EQ(main.size.width, 1080u);
    EXPECT_EQ(main.size.height, 820u);
    // Closing main and quitting without a remembered move write nothing.
    ASSERT_TRUE(app.backend.user_close("main"));
    EXPECT_EQ(app.exit(), 0);
    EXPECT_EQ(stored(), content ? std::optional<std::string>(*content) : std::nullopt);
  }
}

TEST_F(GeometryApp, MovesAndResizesOfMainAreWrittenWhenItCloses) {
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  auto main = app.backend.handle().get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->set_size({1300, 950}));
  ASSERT_TRUE(main->set_position({40, 60}));
  app.backend.take_log();  // the main thread has worked off the moves
  EXPECT_FALSE(stored());
  ASSERT_TRUE(app.backend.user_close("main"));
  EXPECT_EQ(stored(), R"({"width":1300.0,"height":950.0,"x":40.0,"y":60.0})");
  // Minimized, a window is not remembered: the last normal geometry stays.
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(main->set_position({500, 500}));
  EXPECT_EQ(app.exit(), 0);
  EXPECT_EQ(stored(), R"({"width":1300.0,"height":950.0,"x":40.0,"y":60.0})");
}

// The exit steps, each leaving a line in one journal: the agent bridge's
// shutdown signal is watched from here, and the key-mapping tool is a script
// that writes its arguments. The script waits for the bridge's line, so a
// tool run that came before the bridge's stop shows up as the wrong order.
class ExitOrder : public GeometryApp {
 protected:
  void SetUp() override {
    GeometryApp::SetUp();
    dir_ = std::filesystem::path(std::getenv("HOME")) / "exit-order";
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const auto script = dir_ / "hidutil";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "dir='" << dir_.string() << "'\n"
                          << "i=0\n"
                          << "while [ ! -e \"$dir/bridge-seen\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
                          << "if [ -e '" << stored_file().string() << "' ]; then g=written; else g=absent; fi\n"
                          << "echo \"hidutil geometry=$g\" >> \"$dir/journal\"\n"
                          << "printf '%s\\n' \"$@\" > \"$dir/args\"\n";
    ::chmod(script.c_str(), 0755);
    headset_hid::set_hidutil_path(script.string());
  }
  void TearDown() override {
    headset_hid::set_hidutil_path("");
    *headset_hid::SESSION.lock() = std::nullopt;
    std::filesystem::remove_all(dir_);
    GeometryApp::TearDown();
  }

  std::vector<std::string> lines(const char* name) {
    std::ifstream in(dir_ / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Runs the application with a moved main window and a recorded bridge
  // server, then exits; the bridge's stop is journalled as it happens.
  void run_and_exit() {
    selka::testing::RunningApp app;
    ASSERT_TRUE(app.ready());
    auto main = app.backend.handle().get_window("main");
    ASSERT_TRUE(main && main->set_position({210, 120}));
    app.backend.take_log();

    auto state = mcp::state_of(app.backend.handle());
    auto [tx, rx] = runtime::oneshot<mcp::ShutdownSignal>();
    *state->running.lock() = mcp::Running{std::move(tx), 1};
    std::thread watcher([this, rx = std::move(rx)]() mutable {
      (void)rx.wait();
      const bool written = std::filesystem::exists(stored_file());
      std::ofstream(dir_ / "journal", std::ios::app) << "bridge stopped geometry=" << (written ? "written" : "absent")
                                                      << "\n";
      std::ofstream(dir_ / "bridge-seen");
    });
    EXPECT_EQ(app.exit(), 0);
    watcher.join();
  }

  std::filesystem::path dir_;
};

TEST_F(ExitOrder, GeometryThenBridgeThenTheHeadsetKeysGoBack) {
  *headset_hid::SESSION.lock() = headset_hid::HeadsetSession{headset_hid::DeviceIds{0x1234, 0x00ab}};
  run_and_exit();
  EXPECT_EQ(lines("journal"),
            (std::vector<std::string>{"bridge stopped geometry=written", "hidutil geometry=written"}));
  EXPECT_EQ(lines("args"), (std::vector<std::string>{"property", "--matching",
                                                     R"({"VendorID":0x1234,"ProductID":0xab})", "--set",
                                                     R"({"UserKeyMapping":[]})"}));
  EXPECT_EQ(stored(), R"({"width":1080.0,"height":820.0,"x":210.0,"y":120.0})");
}

TEST_F(ExitOrder, NoToolRunWithoutAnAppliedSuppression) {
  struct Case {
    const char* what;
    std::optional<headset_hid::HeadsetSession> session;
    bool poisoned;
  };
  const Case cases[] = {
      {"no headset session", std::nullopt, false},
      {"a session that applied nothing", headset_hid::HeadsetSession{}, false},
      {"a poisoned lock's session that applied nothing", headset_hid::HeadsetSession{}, true},
  };
  for (const auto& c : cases) {
    *headset_hid::SESSION.lock() = c.session;
    if (c.poisoned) headset_hid::SESSION.poison();
    run_and_exit();
    headset_hid::SESSION.clear_poison();
    EXPECT_EQ(lines("journal"), (std::vector<std::string>{"bridge stopped geometry=written"})) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "args")) << c.what;
    std::filesystem::remove(dir_ / "journal");
    std::filesystem::remove(dir_ / "bridge-seen");
  }
}

TEST_F(ExitOrder, APoisonedSessionLockIsReadAsItIs) {
  *headset_hid::SESSION.lock() = headset_hid::HeadsetSession{headset_hid::DeviceIds{0x1, 0xa}};
  headset_hid::SESSION.poison();
  run_and_exit();
  headset_hid::SESSION.clear_poison();
  ASSERT_EQ(lines("args").size(), 5u);
  EXPECT_EQ(lines("args")[2], R"({"VendorID":0x1,"ProductID":0xa})");
}

}  // namespace
}  // namespace selka::windows
