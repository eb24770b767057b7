// The platform services over the headless shell: what a page gets back,
// what reaches which window, and what the services write on disk.
#include <sys/stat.h>

#include <fstream>

#include "platform/page_notifications/page_notifications.hpp"
#include "platform/user_notifications/user_notifications.hpp"
#include "backends/headless/plugin_backend.hpp"
#include "shell_plugins/accelerator.hpp"
#include "shell_plugins/shell_plugins.hpp"
#include "shell_plugins/tray_files.hpp"
#include "support/headless_app.hpp"
#include "support/temp_home.hpp"
#include "util/paths.hpp"
#include "util/png.hpp"

namespace selka::shell_plugins {
namespace {

namespace fs = std::filesystem;
using backends::headless::CallRequest;
using selka::testing::minimal_definition;
using TestApp = selka::testing::HeadlessApp;

// A fresh home with every XDG variable the services read pointing into it.
class ServicesTest : public selka::testing::TempHome {
 protected:
  // Points the config, cache and runtime variables into the temporary root and unsets
  // XDG_BIN_HOME, so the executable folder falls back to home/.local/bin. The runtime folder is
  // created up front with owner-only permissions because the tray icon files are written below it.
  void SetUp() override {
    TempHome::SetUp();
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("XDG_CACHE_HOME", (root_ / "cache").string());
    env_.set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    env_.set("XDG_BIN_HOME", std::nullopt);
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }
  // Stops the app before the temporary home goes. The services' exit clean-up, such as removing
  // the default tray icon folder, then still finds its files.
  void TearDown() override {
    app.stop();
    TempHome::TearDown();
  }

  // Builds the minimal definition with a fixed identifier, so every per-program folder ends in
  // com.drennet.selka. It wires the services in and starts the headless app. A test's adjust
  // callback runs last and can change anything before the start.
  void start(std::function<void(shell::AppDefinition&)> adjust = {}) {
    shell::AppDefinition def = minimal_definition();
    // Copies the shared config view, so setting identifier and version changes only this app's
    // definition.
    auto config = std::make_shared<shell::ConfigView>(*def.config);
    config->identifier = "com.drennet.selka";
    config->version = "2.0.16";
    def.config = config;
    AppHooks hooks;
    hooks.notifications = notifications;
    // Returning nullopt allows the URL and a text refuses it. For example, "mailto:a@b" gives "Not
    // allowed to open url mailto:a@b", the exact rejection OpenerOpensOnlyWhatItsScopeAllows
    // expects.
    hooks.check_open_url = [](std::string_view url, std::optional<std::string_view>) -> std::optional<std::string> {
      if (url.starts_with("https://")) return std::nullopt;
      return "Not allowed to open url " + std::string(url);
    };
    hooks.os_version = [] { return std::string("12.0.0"); };
    // Captures the fixture, so the locale is read at each call. Clearing the locale field makes
    // os.locale answer null.
    hooks.os_locale = [this] { return locale; };
    // Composed as the program composes them: the services' own events, and
    // the menu items that are not the pages' go to the program.
    auto services = std::make_shared<const PluginSet>(std::move(hooks), def.config);
    // Only plugin keys reach the services; any other command reports false without touching them.
    def.dispatch_command = [services](shell::CommandCall call) {
      return is_plugin_key(call.command) && services->dispatch(std::move(call));
    };
    def.on_window_event = [services](shell::ShellHandle app, shell::ShellWindow window, const shell::WindowEvent& event) {
      services->window_event(app, window, event);
    };
    def.on_run_event = [services](shell::ShellHandle app, const shell::RunEvent& event) { services->run_event(app, event); };
    // A menu id the services do not claim is recorded as the program's.
    // PageMenuItemsGoToTheirPageAndNeverToTheProgram reads that record.
    def.on_menu_event = [this, services](shell::ShellHandle app, std::string_view id) {
      if (!services->menu_event(app, id)) program_menu_ids.emplace_back(id);
    };
    if (adjust) adjust(def);
    // As an ASSERT inside a void helper, a failed start returns from start only; the calling test
    // keeps running.
    ASSERT_TRUE(app.start(std::move(def)));
  }

  void open_window(const std::string& label) {
    shell::WindowSettings s;
    s.label = label;
    s.url = "https://selka.example/" + label + ".html";
    // The page URL shares the origin that call() sends, so calls from these windows come from the
    // same origin as those from main.
    ASSERT_TRUE(app.handle()->create_window(s));
  }

  // The page's answer: the value, or the rejection text as {"error": ...}.
  json::Value call(const std::string& command, json::Value args = json::Value::object(),
                   const std::string& window = "main") {
    // Every request carries the same origin; only the window, command and arguments vary.
    CallRequest r;
    r.window = window;
    r.origin = "https://selka.example";
    r.command = command;
    r.args_json = json::write_compact(args);
    auto outcome = app.backend.call(std::move(r));
    // A call the shell itself could not deliver comes back as {"shell": ...}, kept apart from a
    // page rejection, which is {"error": ...}.
    if (!outcome) return {{"shell", outcome.error()}};
    auto value = json::parse(outcome->payload_json);
    EXPECT_TRUE(value);
    if (!outcome->ok) return {{"error", *value}};
    return *value;
  }

  // Tests call this and discard the result to begin a check with no earlier events in view.
  std::vector<backends::headless::EventRecord> events() { return app.backend.take_events(); }

  // The page's notifications as the program has them: the server centre,
  // here over a simulated notification server.
  std::shared_ptr<platform::user_notifications::SimulatedCenter> server =
      std::make_shared<platform::user_notifications::SimulatedCenter>();
  // The centre is given a function that returns the simulated server, so a test can change the
  // server's settings even before start.
  std::shared_ptr<platform::page_notifications::NotificationCenter> notifications =
      std::make_shared<platform::page_notifications::ServerNotificationCenter>([s = server] { return s; });
  // Menu ids the services passed on to the program, in order of activation.
  std::vector<std::string> program_menu_ids;
  std::string locale = "de-DE";
  // The headless app under test; start() fills it and TearDown stops it.
  TestApp app;
};

// An empty normalized form marks a refused text. The cases show CmdOrCtrl, Command and
// CommandOrControl all becoming Control, and modifiers put in a fixed order (shift+ctrl+k gives
// Control+Shift+K). Meta becomes Super, and a lone or trailing + key is named Plus. Alt+Option,
// F25, a missing key, modifiers only and a two-letter key are all refused.
TEST(Accelerators, SpellingsAndFaults) {
  struct Case {
    std::string_view text;
    std::string_view normalized;  // empty: refused
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+K", "Control+Shift+K"}, {"shift+ctrl+k", "Control+Shift+K"},
      {"Alt+Option+K", ""},                      {"Super+F12", "Super+F12"},
      {"Meta+Space", "Super+Space"},             {"Ctrl++", "Control+Plus"},
      {"+", "Plus"},                             {"Ctrl+,", "Control+Comma"},
      {"Ctrl+F25", ""},                          {"Ctrl+", ""},
      {"", ""},                                  {"Ctrl+Shift", ""},
      {"Hyper+K", ""},                           {"Ctrl+KK", ""},
      {"Command+Return", "Control+Enter"},       {"CommandOrControl+ArrowUp", "Control+Up"},
  };
  for (const auto& c : cases) {
    auto parsed = shell::parse_accelerator(c.text);
    if (c.normalized.empty()) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      // ASSERT ends the test at the first text that is wrongly refused, printing the parser's
      // error.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->normalized(), c.normalized) << c.text;
    }
  }
  // Pins the whole error text for an unknown modifier, including the quoted input and the
  // modifier's name.
  EXPECT_EQ(shell::parse_accelerator("Ctrl+Bogus+K").error(), "invalid accelerator `Ctrl+Bogus+K`: unknown modifier `Bogus`");
}

TEST_F(ServicesTest, BaseFoldersFollowTheXdgRules) {
  start();
  // appData is checked against util::application_data_dir rather than a fixed path, so both must
  // agree.
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "appData"}}), util::application_data_dir()->string());
  // The "." segment in "a/./b" is dropped before the path is joined under the config folder.
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "appConfig"}, {"path", "a/./b"}}),
            (root_ / "config/com.drennet.selka/a/b").string());
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "appCache"}}), (root_ / "cache/com.drennet.selka").string());
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "executable"}}), (root_ / "home/.local/bin").string());
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "desktop"}}), (root_ / "home/Desktop").string());
  // Fails here because no user-dirs.dirs file exists yet.
  EXPECT_TRUE(call("path.resolve_directory", {{"directory", "document"}}).contains("error"));

  // A relative variable does not count: the default under HOME does.
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // The relative XDG_CACHE_HOME is ignored and HOME/.cache is used. For runtime there is no
  // fallback, and an unset variable gives the same "not an absolute path" error.
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "cache"}}), (root_ / "home/.cache").string());
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "runtime"}}),
            json::Value({{"error", "the runtime folder is not known: XDG_RUNTIME_DIR is not an absolute path"}}));

  // SetUp set XDG_CONFIG_HOME but never created the folder, so it is made here before the
  // user-dirs file is written.
  fs::create_directories(root_ / "config");
  // $HOME inside the quotes expands to the home folder, and an absolute value is kept as written.
  // The unquoted relative value for videos makes video an error.
  std::ofstream(root_ / "config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                  << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                  << "XDG_MUSIC_DIR=\"/srv/music\"\n"
                                                  << "XDG_VIDEOS_DIR=relative\n";
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "document"}}), (root_ / "home/Dokumente").string());
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "audio"}}), "/srv/music");
  EXPECT_TRUE(call("path.resolve_directory", {{"directory", "video"}}).contains("error"));
}

// Each case is one command, its arguments and the exact answer, compared as JSON.
TEST_F(ServicesTest, PathTextsFollowPosixRules) {
  start();
  struct Case {
    std::string command;
    json::Value args;
    json::Value answer;
  };
  // From the rows: "" and "a/.." normalize to ".", a trailing slash survives, and ".." never
  // climbs above "/". extname gives "gz" for archive.tar.gz, only the last extension and without
  // its dot. basename keeps ".txt" whole when the ext equals the entire name. resolve restarts at
  // the last absolute part, so "/x", "/y", "z" give "/y/z".
  const Case cases[] = {
      {"path.normalize", {{"path", ""}}, "."},
      {"path.normalize", {{"path", "/../a/./b//"}}, "/a/b/"},
      {"path.normalize", {{"path", "a/.."}}, "."},
      {"path.join", {{"paths", json::Value::array()}}, "."},
      {"path.join", {{"paths", {"/a", "b", "../../.."}}}, "/"},
      {"path.dirname", {{"path", "/"}}, "/"},
      {"path.dirname", {{"path", "/a"}}, "/"},
      {"path.dirname", {{"path", "a/b//"}}, "a"},
      {"path.basename", {{"path", "/a/b.txt/"}}, "b.txt"},
      {"path.basename", {{"path", "/a/.txt"}, {"ext", ".txt"}}, ".txt"},
      {"path.extname", {{"path", "archive.tar.gz"}}, "gz"},
      {"path.extname", {{"path", "name."}}, {{"error", "the path `name.` has no extension"}}},
      {"path.resolve", {{"paths", {"/x", "/y", "z"}}}, "/y/z"},
      {"path.is_absolute", {{"path", "/"}}, true},
  };
  // The failure message names the command and its arguments, since one loop covers every row.
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

TEST_F(ServicesTest, EventsReachListenersOfOtherWindowsUntilTheyUnlistenOrGo) {
  start();
  open_window("call-popup");
  open_window("status-popup");
  (void)events();
  // call-popup listens only for events aimed at main and gets back a numeric listener id.
  const json::Value id = call("event.listen", {{"event", "chat"}, {"target", "main"}}, "call-popup");
  ASSERT_TRUE(id.is_number());
  // With no target, status-popup's listener hears chat events whatever their target.
  call("event.listen", {{"event", "chat"}}, "status-popup");
  call("event.emit_to", {{"target", "main"}, {"event", "chat"}, {"payload", {{"n", 1}}}}, "status-popup");
  std::vector<std::string> targets;
  for (const auto& e : events()) targets.push_back(e.target);
  // Each window once: the target, the targeted listener, the listener of any target.
  EXPECT_EQ(targets, (std::vector<std::string>{"main", "call-popup", "status-popup"}));

  // A listener for another target hears nothing.
  call("event.emit_to", {{"target", "status-popup"}, {"event", "chat"}}, "main");
  targets.clear();
  for (const auto& e : events()) targets.push_back(e.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"status-popup"}));

  // A window's listeners end with the window.
  ASSERT_TRUE(app.backend.user_close("call-popup"));
  (void)events();
  call("event.emit_to", {{"target", "main"}, {"event", "chat"}}, "status-popup");
  targets.clear();
  for (const auto& e : events()) targets.push_back(e.target);
  // call-popup's listener went with its window, leaving the target and the untargeted listener.
  EXPECT_EQ(targets, (std::vector<std::string>{"main", "status-popup"}));
}

TEST_F(ServicesTest, GlobalShortcutsEndWithTheirWindow) {
  start();
  open_window("call-popup");
  // Registered from call-popup, which makes that window the shortcut's owner.
  ASSERT_EQ(call("global-shortcut.register", {{"shortcut", "Alt+F4"}}, "call-popup"), nullptr);
  auto system = backends::headless::plugin_backend_of(app.handle());
  ASSERT_TRUE(system);
  (void)events();
  EXPECT_TRUE(system->press_shortcut("Alt+F4"));
  // Only the count of events a press delivers is checked, not their content.
  EXPECT_EQ(events().size(), 2u);
  ASSERT_TRUE(app.backend.user_close("call-popup"));
  // After the owner closes, the press is no longer handled, main sees the shortcut as
  // unregistered, and main can then claim the same accelerator.
  EXPECT_FALSE(system->press_shortcut("Alt+F4"));
  EXPECT_EQ(call("global-shortcut.is_registered", {{"shortcut", "Alt+F4"}}), false);
  EXPECT_EQ(call("global-shortcut.register", {{"shortcut", "Alt+F4"}}), nullptr);
}

TEST_F(ServicesTest, ResourcesBelongToTheWindowThatMadeThemAndGoWithIt) {
  start();
  open_window("search-popup");
  // A 1×1 image from four RGBA bytes; the answer is the resource id in call-popup's table.
  const json::Value rid = call("image.from_rgba", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}, "search-popup");
  ASSERT_TRUE(rid.is_number());
  // The same id asked for from main is invalid, since ids are looked up per window.
  EXPECT_EQ(call("image.size", {{"rid", rid}}, "main"),
            json::Value({{"error", "resource id " + rid.dump() + " is invalid"}}));
  EXPECT_EQ(call("image.size", {{"rid", rid}}, "search-popup"), json::Value({{"width", 1}, {"height", 1}}));
  ASSERT_TRUE(app.backend.user_close("search-popup"));
  // A new window with the old label does not inherit the closed window's resources.
  open_window("search-popup");
  EXPECT_TRUE(call("image.size", {{"rid", rid}}, "search-popup").contains("error"));
}

TEST_F(ServicesTest, PageMenuItemsGoToTheirPageAndNeverToTheProgram) {
  start();
  // The page's item id is "settings"; the answer object carries the menu's rid.
  const json::Value menu = call("menu.create", {{"kind", "Menu"}, {"items", {{{"id", "settings"}, {"text", "Settings"}}}}});
  ASSERT_TRUE(menu.contains("rid")) << menu.dump();
  ASSERT_EQ(call("menu.set_as_app_menu", {{"rid", menu["rid"]}}), nullptr);
  auto bar = app.backend.menu();
  ASSERT_TRUE(bar && bar->size() == 1);
  // The native item must get an id of its own, so activating it cannot be mistaken for the
  // program's item of the same text.
  const std::string native = (*bar)[0].id;
  EXPECT_NE(native, "settings") << "a page item must not pass for the program's own";
  (void)events();
  ASSERT_TRUE(app.backend.activate_menu(native));
  ASSERT_TRUE(app.backend.activate_menu("settings"));
  auto heard = events();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].name, "menu://activated");
  EXPECT_EQ(*heard[0].payload_json, R"({"id":"settings"})");
  EXPECT_EQ(program_menu_ids, (std::vector<std::string>{"settings"}));
}

TEST_F(ServicesTest, TrayIconFilesArePrivateAndReplaced) {
  start();
  const json::Value red = call("image.from_rgba", {{"rgba", {255, 0, 0, 255}}, {"width", 1}, {"height", 1}});
  const json::Value blue = call("image.from_rgba", {{"rgba", {0, 0, 255, 255}}, {"width", 1}, {"height", 1}});
  // Writes the red image to a file in runtime/com.drennet.selka/tray-icons and creates the native
  // tray icon.
  const json::Value tray = call("tray.create", {{"id", "selka-main"}, {"icon", red}});
  ASSERT_TRUE(tray.contains("rid")) << tray.dump();
  EXPECT_TRUE(app.handle()->find_tray_icon("selka-main"));
  const fs::path folder = root_ / "runtime/com.drennet.selka/tray-icons";
  auto files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
  };
  ASSERT_EQ(files().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files()[0].c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Decodes the written file back to pixels to check it holds the red image rather than just any
  // PNG.
  auto pixels = util::decode_png([&] {
    std::ifstream in(files()[0], std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }());
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255}));

  ASSERT_EQ(call("tray.set_icon", {{"rid", tray["rid"]}, {"icon", blue}}), nullptr);
  // After set_icon there must still be exactly one file. A second file would mean the red icon's
  // file was left behind.
  ASSERT_EQ(files().size(), 1u) << "the file of the old icon stays behind";
  ASSERT_EQ(call("tray.remove", {{"id", "selka-main"}}), nullptr);
  // Removing the tray deletes its icon file along with the native icon.
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(app.handle()->find_tray_icon("selka-main"));
}

// The icon files are the program's while it runs: at exit they go, and the
// default folder with them; a folder the page chose stays, with what else
// is in it.
TEST_F(ServicesTest, TrayIconFilesGoWithTheProgram) {
  // One tray uses the default folder and one uses a chosen folder that already holds a file the
  // services did not write. The names in each folder are the tray id followed by -1.png.
  start();
  const fs::path chosen = root_ / "chosen";
  fs::create_directories(chosen);
  std::ofstream(chosen / "other.png") << "not ours";
  const json::Value red = call("image.from_rgba", {{"rgba", {255, 0, 0, 255}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(call("tray.create", {{"id", "selka-main"}, {"icon", red}}).contains("rid"));
  ASSERT_TRUE(call("tray.create", {{"id", "page"}, {"icon", red}, {"tempDirPath", chosen.string()}}).contains("rid"));
  const fs::path folder = root_ / "runtime/com.drennet.selka/tray-icons";
  ASSERT_TRUE(fs::exists(folder / "selka-main-1.png"));
  ASSERT_TRUE(fs::exists(chosen / "page-1.png"));
  // Stopping removes the default folder entirely. In the chosen folder it removes only its own
  // icon file.
  ASSERT_TRUE(app.stop());
  EXPECT_FALSE(fs::exists(folder));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(chosen)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"other.png"}));
}

// Calls default_tray_folder directly without starting the app. The per-program folder is refused
// when it is a symbolic link or is group-writable, and accepted once it is owner-only.
TEST_F(ServicesTest, TrayFolderThatIsNotPrivateIsRefused) {
  const fs::path runtime = root_ / "runtime";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", runtime / "com.drennet.selka");
  // Refused although the link leads to a real folder.
  EXPECT_FALSE(default_tray_folder("com.drennet.selka"));
  fs::remove(runtime / "com.drennet.selka");
  fs::create_directories(runtime / "com.drennet.selka");
  fs::permissions(runtime / "com.drennet.selka", fs::perms::owner_all | fs::perms::group_write);
  EXPECT_FALSE(default_tray_folder("com.drennet.selka"));
  fs::permissions(runtime / "com.drennet.selka", fs::perms::owner_all);
  auto folder = default_tray_folder("com.drennet.selka");
  ASSERT_TRUE(folder) << folder.error();
  // The accepted result is the tray-icons folder inside the per-program folder.
  EXPECT_EQ(*folder, runtime / "com.drennet.selka/tray-icons");
}

TEST_F(ServicesTest, ImageFromAFileThePageNames) {
  start();
  // A 1×2 image, so its eight RGBA bytes must come back in the same order.
  auto png = util::encode_png(RgbaImage{{9, 8, 7, 6, 5, 4, 3, 2}, 1, 2});
  ASSERT_TRUE(png);
  const fs::path file = root_ / "icon.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                               static_cast<std::streamsize>(png->size()));
  const json::Value rid = call("image.from_path", {{"path", file.string()}});
  ASSERT_TRUE(rid.is_number()) << rid.dump();
  EXPECT_EQ(call("image.rgba", {{"rid", rid}}), json::Value({9, 8, 7, 6, 5, 4, 3, 2}));
  std::ofstream(root_ / "text.png") << "not an image";
  // Both a file that is not a PNG and a folder passed as the path are rejected with an error.
  EXPECT_TRUE(call("image.from_path", {{"path", (root_ / "text.png").string()}}).contains("error"));
  EXPECT_TRUE(call("image.from_path", {{"path", root_.string()}}).contains("error"));
}

TEST_F(ServicesTest, NotificationPermissionIsTheServersSettingsAsLastAsked) {
  // The server's settings are set before start. The first permission request reads them and
  // answers denied.
  server->set_settings({1, 0});  // notifications turned off for the program
  start();
  EXPECT_EQ(call("notification.request_permission"), "denied");
  // While denied, notify is rejected and nothing reaches the server's history.
  EXPECT_EQ(call("notification.notify", {{"options", {{"title", "x"}}}}),
            json::Value({{"error", "notification permission is not granted"}}));
  EXPECT_TRUE(server->history().empty());
  // Turned on again: the next request reads the settings as they stand.
  server->set_settings({2, 1});
  EXPECT_EQ(call("notification.request_permission"), "granted");
  EXPECT_EQ(call("notification.notify", {{"options", {{"title", "x"}}}}), nullptr);
  EXPECT_EQ(server->history().size(), 1u);
}

TEST_F(ServicesTest, NotificationActionsArriveAsPageEvents) {
  start();
  EXPECT_EQ(call("notification.request_permission"), "granted");
  ASSERT_EQ(call("notification.register_listener", {{"event", "actionPerformed"}}), nullptr);
  // show answers with the notification's id, 5. The server is then answered under the text "5".
  ASSERT_EQ(call("notification.show", {{"options", {{"id", 5}, {"title", "Incoming call"}, {"actionTypeId", "call"}}}}),
            5);
  ASSERT_EQ(server->history().size(), 1u);
  (void)events();
  ASSERT_TRUE(server->respond("5", "answer"));
  // An id the server never showed is not accepted and produces no event.
  EXPECT_FALSE(server->respond("6", "answer"));
  auto heard = events();
  ASSERT_EQ(heard.size(), 1u);
  // The one event goes to main, the window that registered the listener. Its payload carries the
  // action and the shown notification.
  EXPECT_EQ(heard[0].target, "main");
  EXPECT_EQ(heard[0].name, "notification://actionPerformed");
  auto payload = json::parse(*heard[0].payload_json);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["actionId"], "answer");
  EXPECT_EQ((*payload)["notification"]["title"], "Incoming call");
}

TEST_F(ServicesTest, OsInformationWithoutTheHostName) {
  start();
  EXPECT_EQ(call("os.version"), "12.0.0");
  EXPECT_EQ(call("os.locale"), "de-DE");
  locale.clear();
  // An empty locale from the hook is answered as null, not as an empty string.
  EXPECT_EQ(call("os.locale"), nullptr);
  const json::Value arch = call("os.arch");
  ASSERT_TRUE(arch.is_string());
  // The architecture comes from the running host, so only a non-empty string is required.
  EXPECT_FALSE(arch.get<std::string>().empty());
  // No service answers the host name, even past the check.
  EXPECT_EQ(call("os.hostname"), json::Value({{"error", "Command os.hostname not found"}}));
}

// The hook refuses the mailto URL with its own text. Only the https URL reaches the backend, so
// the backend's log holds exactly one open_url entry.
TEST_F(ServicesTest, OpenerOpensOnlyWhatItsScopeAllows) {
  start();
  EXPECT_EQ(call("opener.open_url", {{"url", "mailto:a@b"}}),
            json::Value({{"error", "Not allowed to open url mailto:a@b"}}));
  EXPECT_EQ(call("opener.open_url", {{"url", "https://selka.example/"}}), nullptr);
  auto log = app.backend.take_log();
  EXPECT_EQ(std::ranges::count_if(log, [](const auto& e) { return e.at("op") == "open_url"; }), 1);
}

}  // namespace
}  // namespace selka::shell_plugins
