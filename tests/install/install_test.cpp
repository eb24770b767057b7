// scripts/run.sh and scripts/uninstall.sh against a temporary HOME that
// already holds files of the user's own in ~/.local: what the install
// writes, the desktop entry as the desktop's validator and openers read it,
// the installed program starting from there with its icon, a second install
// while it runs, an install over an older one, an update of the installed
// program, and the uninstall leaving ~/.local as it was before, whatever its
// lists say, and the user's default handlers without Selka.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/gui_support.hpp"
#include "https_server.hpp"
#include "support.hpp"
#include "support/desktop_exec.hpp"
#include "support/private_services.hpp"
#include "support/temp_home.hpp"
#include "updater/updater.hpp"
#include "windows/integrations.hpp"

namespace selka::install_test {
namespace {

namespace fs = std::filesystem;
using selka::testing::exec_argv;
using selka::testing::missing_program;
using selka::testing::program_output;
using selka::testing::ProgramOutput;

const fs::path kSource = SELKA_SOURCE_DIR;
const fs::path kBuild = SELKA_BUILD_DIR;
constexpr int kIconSides[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string icon_file(int side) {
  const std::string size = std::to_string(side) + "x" + std::to_string(side);
  return "share/icons/hicolor/" + size + "/apps/com.drennet.selka.png";
}

// The program's own folder in the prefix, and the link to it that the
// desktop's files name.
const std::string kProgramFolder = "lib/selka/program";
const std::string kLinkTarget = "../lib/selka/program/selka";

// What the install puts in the program's folder, its list included.
const std::set<std::string> kProgramEntries = {"selka", ".installed-files", "web-extensions",
                                               "web-extensions/libselka-bridge.so"};

// What the install writes into the prefix, its list of them included.
std::set<std::string> installed_files() {
  std::set<std::string> files{"bin/selka",
                              "lib/selka/install-manifest",
                              "share/applications/com.drennet.selka.desktop",
                              "share/dbus-1/services/com.drennet.selka.SearchProvider.service",
                              "share/gnome-shell/search-providers/com.drennet.selka.search-provider.ini",
                              "share/icons/hicolor/scalable/apps/com.drennet.selka.svg"};
  for (int side : kIconSides) files.insert(icon_file(side));
  for (const auto& entry : kProgramEntries)
    if (entry != "web-extensions") files.insert(kProgramFolder + "/" + entry);
  return files;
}

// Entries below a folder, relative to it, symbolic links not followed.
std::set<std::string> entries_below(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& [path, what] : selka::test::snapshot(folder)) out.insert(path);
  return out;
}

// The lines of a program folder's list.
std::set<std::string> listed_entries(const fs::path& folder) {
  const auto lines = lines_of(read_text(folder / ".installed-files"));
  return {lines.begin(), lines.end()};
}

class InstallScripts : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    prefix_ = root_ / "home" / ".local";
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    env_.set("XDG_CACHE_HOME", (root_ / "cache").string());
    // The installed program keeps off the developer's session bus.
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  }

  // `runner` goes before the script's command line (a program that runs it
  // with other rights).
  ProgramOutput script(const std::string& name, std::vector<std::string> runner = {}) {
    selka::testing::ScopedEnv env;
    env.set("SELKA_BUILD_DIR", kBuild.string());
    env.set("SELKA_INSTALL_ONLY", "1");
    runner.insert(runner.end(), {"/bin/bash", (kSource / "scripts" / name).string()});
    return program_output(runner);
  }

  // Files and folders under ~/.local, relative to it ("dir/" for a folder).
  std::set<std::string> contents() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(prefix_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.insert(it->path().lexically_relative(prefix_).string() + (it->is_directory() ? "/" : ""));
    return out;
  }

  // The user's own: a program in ~/.local/bin and another application's entry.
  void user_files() const {
    fs::create_directories(prefix_ / "bin");
    std::ofstream(prefix_ / "bin" / "other-tool") << "#!/bin/sh\n";
    fs::create_directories(prefix_ / "share" / "applications");
    std::ofstream(prefix_ / "share" / "applications" / "org.example.other.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/other;\n";
  }

  fs::path prefix_;
};

// The desktop's opener (xdg-mime) for a link type, in the user's folders
// only; empty when it names none.
std::string opener_for(const fs::path& root, const std::string& type) {
  selka::testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_DATA_DIRS", (root / "no-system-data").string());
  env.set("XDG_CONFIG_DIRS", (root / "no-system-config").string());
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
    env.set(name, std::nullopt);
  auto out = program_output({"/usr/bin/xdg-mime", "query", "default", type});
  return out.status == 0 && !out.text.empty() ? lines_of(out.text).front() : "";
}

// The icons of the window of a started program, once it shows one; none
// when it ends first (`ended` then says so) or shows none in time.
std::vector<gui_test::IconImage> icons_of_running(pid_t pid, bool& ended) {
  std::vector<gui_test::IconImage> icons;
  gui_test::eventually([&] {
    icons = gui_test::process_window_icons(pid);
    return !icons.empty() || (ended = ::waitpid(pid, nullptr, WNOHANG) == pid);
  });
  return icons;
}

constexpr const char* kProvider = "com.drennet.selka.SearchProvider";

// A session bus of its own that starts the services whose files are in
// `services`, as a desktop's does, and a connection to it. The programs it
// starts take it as their session bus; the search provider it started is
// stopped with it, by its process id.
class ServiceBus {
 public:
  explicit ServiceBus(const fs::path& services) : bus_(services) {
    if (bus_.skip_reason()) {
      unusable_ = "skipped: " + *bus_.skip_reason();
      return;
    }
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      unusable_ = std::string("no connection: ") + error->message;
      g_error_free(error);
      return;
    }
    GVariantBuilder environment;
    g_variant_builder_init(&environment, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&environment, "{ss}", "DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str());
    if (GVariant* r = call_bus("UpdateActivationEnvironment", g_variant_new("(a{ss})", &environment), "()"))
      g_variant_unref(r);
    else
      unusable_ = error_;
  }
  ~ServiceBus() {
    if (!connection_) return;
    if (auto pid = provider_pid()) selka::testing::stop_process(*pid);
    g_object_unref(connection_);
  }
  ServiceBus(const ServiceBus&) = delete;
  ServiceBus& operator=(const ServiceBus&) = delete;

  // Why the bus is of no use: "skipped: " and the reason to skip, or what
  // failed.
  const std::optional<std::string>& unusable() const { return unusable_; }
  // The text of the last call's error.
  const std::string& error() const { return error_; }

  // The reply to a method call (to unref), or nothing and error() says why.
  GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                 const char* reply) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(connection_, name, path, interface, method, args, G_VARIANT_TYPE(reply),
                                              G_DBUS_CALL_FLAGS_NONE, selka::testing::kPatienceMs, nullptr, &error);
    if (!r) {
      error_ = error->message;
      g_error_free(error);
    }
    return r;
  }
  GVariant* call_bus(const char* method, GVariant* args, const char* reply) {
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args, reply);
  }

  // The names the bus starts a service for.
  std::set<std::string> activatable() {
    std::set<std::string> names;
    if (GVariant* r = call_bus("ListActivatableNames", nullptr, "(as)")) {
      GVariantIter* iter = nullptr;
      const char* name = nullptr;
      g_variant_get(r, "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &name)) names.insert(name);
      g_variant_iter_free(iter);
      g_variant_unref(r);
    }
    return names;
  }

  // The process that owns the search provider's name, once one does.
  std::optional<pid_t> provider_pid() {
    GVariant* r = call_bus("GetConnectionUnixProcessID", g_variant_new("(s)", kProvider), "(u)");
    if (!r) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<pid_t>(pid);
  }

 private:
  selka::testing::PrivateBus bus_;
  GDBusConnection* connection_ = nullptr;
  std::optional<std::string> unusable_;
  std::string error_;
};

// What a search through a session bus that starts services from `services`
// gets: "answered" once the provider answered (the program it started is
// then stopped), else the error.
std::string search_starting_the_provider(const fs::path& services) {
  ServiceBus bus(services);
  if (bus.unusable()) return *bus.unusable();
  const char* terms[] = {"ann", nullptr};
  GVariant* r = bus.call(kProvider, "/com/drennet/selka/SearchProvider", "org.gnome.Shell.SearchProvider2",
                         "GetInitialResultSet", g_variant_new("(^as)", terms), "(as)");
  if (!r) return bus.error();
  g_variant_unref(r);
  return "answered";
}

// The command line a running process was started with.
std::vector<std::string> command_line_of(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    argv.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return argv;
}

TEST_F(InstallScripts, RunInstallsTheProgramForTheDesktopAndUninstallRemovesExactlyThat) {
  user_files();
  const auto before = contents();

  auto installed = script("run.sh");
  ASSERT_EQ(installed.status, 0) << installed.text;
  std::set<std::string> expected = before;
  for (const auto& f : installed_files()) expected.insert(f);
  auto files_in = [](const std::set<std::string>& entries) {
    std::set<std::string> files;
    for (const auto& entry : entries)
      if (!entry.ends_with("/") && entry != "share/applications/mimeinfo.cache") files.insert(entry);
    return files;
  };
  EXPECT_EQ(files_in(contents()), files_in(expected));
  // The script says what it wrote where.
  for (const auto& f : installed_files()) {
    if (f == "lib/selka/install-manifest") continue;
    EXPECT_NE(installed.text.find((prefix_ / f).string()), std::string::npos) << f;
  }

  // The program lives in a folder of its own, which holds what its list
  // names and nothing else; bin/selka leads there, and the program there
  // counts as installed.
  const fs::path folder = prefix_ / kProgramFolder;
  EXPECT_EQ(entries_below(folder), kProgramEntries);
  EXPECT_EQ(listed_entries(folder), kProgramEntries);
  EXPECT_TRUE(read_text(folder / ".installed-files").ends_with("\n"));
  ASSERT_TRUE(fs::is_symlink(prefix_ / "bin" / "selka"));
  EXPECT_EQ(fs::read_symlink(prefix_ / "bin" / "selka"), kLinkTarget);
  EXPECT_TRUE(windows::is_bundled_executable(fs::canonical(prefix_ / "bin" / "selka")));

  // The entry names the installed program and its icon, and the desktop's
  // validator has nothing to say about it (nor about the packaged one). A
  // path that needs no quotes has none: openers that take the line's first
  // word as the program find it.
  const fs::path entry = prefix_ / "share/applications/com.drennet.selka.desktop";
  const std::string program = (prefix_ / "bin" / "selka").string();
  int execs = 0;
  for (const auto& line : lines_of(read_text(entry))) {
    if (line.starts_with("Exec=")) {
      ++execs;
      EXPECT_TRUE(line.starts_with("Exec=" + program + " ")) << line;
    }
  }
  EXPECT_EQ(execs, 4) << "the program and its three launcher actions";
  EXPECT_NE(read_text(entry).find("\nIcon=com.drennet.selka\n"), std::string::npos);
  const std::string service = read_text(prefix_ / "share/dbus-1/services/com.drennet.selka.SearchProvider.service");
  EXPECT_NE(service.find("\nName=com.drennet.selka.SearchProvider\n"), std::string::npos) << service;
  EXPECT_NE(service.find("\nExec=\"" + program + "\" --launched-by-autostart\n"), std::string::npos) << service;
  if (auto why = missing_program("/usr/bin/desktop-file-validate")) {
    ADD_FAILURE() << *why;
  } else {
    for (const fs::path& file : {entry, kSource / "packaging/com.drennet.selka.desktop"}) {
      auto verdict = program_output({"/usr/bin/desktop-file-validate", file.string()});
      EXPECT_EQ(verdict.status, 0) << verdict.text;
      EXPECT_EQ(verdict.text, "") << file;
    }
  }
  for (int side : kIconSides) {
    auto icon = gui_test::read_png(prefix_ / icon_file(side));
    ASSERT_TRUE(icon) << icon_file(side);
    EXPECT_EQ(icon->width, static_cast<std::uint32_t>(side));
    EXPECT_EQ(icon->height, static_cast<std::uint32_t>(side));
  }
  if (!missing_program("/usr/bin/xdg-mime")) {
    for (const char* scheme : {"tel", "callto", "sip", "selka"})
      EXPECT_EQ(opener_for(root_, std::string("x-scheme-handler/") + scheme), "com.drennet.selka.desktop") << scheme;
  }

  // The installed program starts from the prefix and shows its icon.
  const pid_t pid = selka::testing::spawn_child({program});
  ASSERT_GT(pid, 0);
  bool ended = false;
  const auto icons = icons_of_running(pid, ended);
  const bool shown = !icons.empty();
  std::optional<gui_test::IconImage> largest;
  for (const auto& icon : icons)
    if (!largest || icon.width > largest->width) largest = icon;

  // A second install while it runs: the program's file is replaced, not
  // written into, and the list stays one of the same files.
  const std::string manifest_before = read_text(prefix_ / "lib/selka/install-manifest");
  auto again = script("run.sh");
  if (!ended) selka::testing::stop_process(pid);
  ASSERT_TRUE(shown) << "the installed program showed no window with an icon";
  auto packaged = gui_test::read_png(prefix_ / icon_file(static_cast<int>(largest->width)));
  ASSERT_TRUE(packaged) << largest->width;
  // Scaled by the program, rendered at the size by the packaging: the same
  // picture within the smoothing of its edges.
  EXPECT_LT(gui_test::mean_difference(*largest, *packaged), 12.0);
  EXPECT_EQ(again.status, 0) << again.text;
  EXPECT_EQ(read_text(prefix_ / "lib/selka/install-manifest"), manifest_before);

  // With the program not running, the desktop's search starts it through
  // the installed D-Bus service, and it answers.
  const std::string search = search_starting_the_provider(prefix_ / "share/dbus-1/services");
  if (!search.starts_with("skipped: ")) {
    EXPECT_EQ(search, "answered");
  }

  auto removed = script("uninstall.sh");
  EXPECT_EQ(removed.status, 0) << removed.text;
  auto after = contents();
  after.erase("share/applications/mimeinfo.cache");
  EXPECT_EQ(after, before);
  const std::string cache = read_text(prefix_ / "share/applications/mimeinfo.cache");
  EXPECT_EQ(cache.find("com.drennet.selka"), std::string::npos) << cache;
  // Nothing left to remove: a second run says so and succeeds.
  EXPECT_EQ(script("uninstall.sh").status, 0);
}

// In a HOME without ~/.local the install creates it, and the uninstall
// takes it away again with everything in it. The HOME's name holds a space,
// a dollar sign and a backslash (which CMake's install takes for a slash
// when it makes folders): the entry still starts the installed program.
TEST_F(InstallScripts, AnInstallIntoAnEmptyHomeIsUndoneEntirely) {
  const fs::path home = root_ / "a $ho\\me";
  fs::create_directories(home);
  env_.set("HOME", home.string());
  prefix_ = home / ".local";
  auto installed = script("run.sh");
  ASSERT_EQ(installed.status, 0) << installed.text;
  const fs::path entry = prefix_ / "share/applications/com.drennet.selka.desktop";
  // GIO passes over an entry whose program it cannot find, and starts the
  // program its command line names as a shell would split it.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_TRUE(info) << read_text(entry);
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
  EXPECT_EQ(std::string(argv[0]), (prefix_ / "bin" / "selka").string());
  g_strfreev(argv);
  g_object_unref(info);
  if (!missing_program("/usr/bin/desktop-file-validate")) {
    auto verdict = program_output({"/usr/bin/desktop-file-validate", entry.string()});
    EXPECT_EQ(verdict.status, 0) << verdict.text;
  }
  auto removed = script("uninstall.sh");
  EXPECT_EQ(removed.status, 0) << removed.text;
  EXPECT_FALSE(fs::exists(prefix_)) << ::testing::PrintToString(contents());
}

// Whatever the prefix holds that the quoting rules reserve, the installed
// entry and D-Bus service start the program there: the install quotes its
// path with the program's own rule, through the tool the build makes. A
// path that needs no quotes has none in the entry, as openers that take the
// line's first word as the program require.
TEST_F(InstallScripts, TheInstalledFilesStartTheProgramWhateverItsPrefixHolds) {
  struct Case {
    std::string folder;
    bool bare;  // the entry names the program unquoted
  };
  const std::vector<Case> cases = {
      {"plain", true},
      {"with space", false},
      {"a $home `id`", false},
      {"q\"u'o", false},
      {"100%", true},
      {"semi;colon|pipe&<>~*?#()", false},
  };
  const fs::path stage = root_ / "stage";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path prefix = root_ / c.folder / ".local";
    const std::string program = (prefix / "bin" / "selka").string();
    fs::remove_all(stage);
    {
      selka::testing::ScopedEnv env;
      env.set("DESTDIR", stage.string());
      auto installed = program_output({SELKA_CMAKE_COMMAND, "--install", kBuild.string(), "--prefix", prefix.string()});
      ASSERT_EQ(installed.status, 0) << installed.text;
    }
    const fs::path staged = stage.string() + prefix.string();
    const fs::path entry = staged / "share/applications/com.drennet.selka.desktop";
    EXPECT_EQ(exec_argv(entry, "Desktop Entry"), std::vector<std::string>{program});
    for (std::string action : {"open", "search", "make-call"})
      EXPECT_EQ(exec_argv(entry, "Desktop Action " + action),
                (std::vector<std::string>{program, "--launcher-action=" + action}));
    const std::string text = read_text(entry);
    EXPECT_EQ(text.find("\nExec=\"") == std::string::npos, c.bare) << text;
    const fs::path service = staged / "share/dbus-1/services/com.drennet.selka.SearchProvider.service";
    EXPECT_EQ(exec_argv(service, "D-BUS Service", false),
              (std::vector<std::string>{program, "--launched-by-autostart"}));
    if (!missing_program("/usr/bin/desktop-file-validate")) {
      auto verdict = program_output({"/usr/bin/desktop-file-validate", entry.string()});
      EXPECT_EQ(verdict.status, 0) << verdict.text;
    }
  }
}

// Whatever the prefix holds that the service file's quoting or its string
// escapes reserve, a real dbus-daemon over the installed services reads the
// file (it drops one it cannot read without a word) and lists the search
// provider among the names it starts, and starting it runs the installed
// program there, hidden as at login.
TEST_F(InstallScripts, TheSearchServiceStartsTheInstalledProgramWhateverItsPrefixHolds) {
  const std::vector<std::string> folders = {
      "with space", "a $HOME", "back`id`tick", "double\"quote", "single'quote", "back\\slash", "100%u",
      "all \\$`\"'% of them",
  };
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const fs::path prefix = root_ / "homes" / folder / ".local";
    // CMake's install makes each folder it installs into with any backslash
    // taken for a slash, then finds no folder at the path it was given: it
    // is given its folders.
    if (folder.find('\\') != std::string::npos)
      for (const auto& file : installed_files()) fs::create_directories((prefix / file).parent_path());
    auto installed = program_output({SELKA_CMAKE_COMMAND, "--install", kBuild.string(), "--prefix", prefix.string()});
    ASSERT_EQ(installed.status, 0) << installed.text;
    const fs::path services = prefix / "share/dbus-1/services";
    const std::string service = read_text(services / "com.drennet.selka.SearchProvider.service");
    const std::string program = (prefix / "bin" / "selka").string();

    ServiceBus bus(services);
    if (auto why = bus.unusable()) {
      if (why->starts_with("skipped: ") && !selka::testing::in_ci()) GTEST_SKIP() << *why;
      FAIL() << *why;
    }
    EXPECT_TRUE(bus.activatable().contains(kProvider)) << service;
    GVariant* started = bus.call_bus("StartServiceByName", g_variant_new("(su)", kProvider, 0u), "(u)");
    if (!started) {
      ADD_FAILURE() << bus.error() << "\n" << service;
      continue;
    }
    g_variant_unref(started);
    const auto pid = bus.provider_pid();
    if (!pid) {
      ADD_FAILURE() << "started, but nobody has the name: " << bus.error();
      continue;
    }
    EXPECT_EQ(command_line_of(*pid), (std::vector<std::string>{program, "--launched-by-autostart"}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), fs::canonical(program));
  }
}

// Without a desktop environment (a plain window manager, xdg-open's generic
// mode) the opener reads the entry itself and takes its Exec line's first
// word as the program. A tel: link then starts the installed program with
// the link: a stand-in in the program's folder records how it was started.
TEST_F(InstallScripts, XdgOpenWithoutADesktopEnvironmentStartsTheInstalledProgramWithTheLink) {
  auto installed = script("run.sh");
  ASSERT_EQ(installed.status, 0) << installed.text;
  const fs::path record = root_ / "started";
  const fs::path standin = prefix_ / kProgramFolder / "selka";
  fs::remove(standin);
  std::ofstream(standin) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >'" << record.string() << "'\n";
  fs::permissions(standin, fs::perms::owner_all);

  selka::testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_DATA_DIRS", (root_ / "no-system-data").string());
  env.set("XDG_CONFIG_DIRS", (root_ / "no-system-config").string());
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                           "MATE_DESKTOP_SESSION_ID", "BROWSER"})
    env.set(name, std::nullopt);
  env.set("DE", "generic");
  auto opened = program_output({"/usr/bin/xdg-open", "tel:+4930123456"});
  EXPECT_EQ(opened.status, 0) << opened.text;
  EXPECT_EQ(read_text(record), (prefix_ / "bin" / "selka").string() + "\ntel:+4930123456\n") << opened.text;
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  selka::test::write_text(path, text);
}

// An install as scripts/run.sh leaves it, written by hand: the program's
// folder with its list, the link to it and the install's own list, each
// with the lines given added.
void fake_install(const fs::path& prefix, const std::string& manifest_lines, const std::string& program_lines) {
  const fs::path folder = prefix / kProgramFolder;
  write_file(folder / "selka", "#!/bin/sh\n");
  write_file(folder / ".installed-files", "selka\n.installed-files\n" + program_lines);
  fs::create_directories(prefix / "bin");
  fs::create_symlink(kLinkTarget, prefix / "bin" / "selka");
  std::string manifest;
  for (const char* dir : {"", "/bin", "/lib", "/lib/selka", "/lib/selka/program"})
    manifest += "dir " + prefix.string() + dir + "\n";
  for (const char* file : {"/bin/selka", "/lib/selka/program/selka", "/lib/selka/program/.installed-files",
                           "/lib/selka/install-manifest"})
    manifest += "file " + prefix.string() + file + "\n";
  write_file(prefix / "lib/selka/install-manifest", manifest + manifest_lines);
}

// Whatever the install's lists say, the uninstall removes nothing outside
// ~/.local: not through "..", "." or a link to a folder elsewhere, not in a
// folder whose name merely starts the same; and it still removes the rest.
TEST_F(InstallScripts, UninstallRemovesNothingOutsideTheLocalFolderWhateverItsListsSay) {
  struct Case {
    const char* name;
    // The damaged lines, with {home} for the HOME folder.
    std::string manifest_line;
    std::string program_line;
    // Makes the victims (and any link) under HOME; the paths that must stay.
    std::function<std::vector<fs::path>(const fs::path& home)> victims;
  };
  auto file_at = [](const std::string& rel) {
    return [rel](const fs::path& home) {
      write_file(home / rel, "the user's own\n");
      return std::vector<fs::path>{home / rel};
    };
  };
  auto folder_at = [](const std::string& rel) {
    return [rel](const fs::path& home) {
      fs::create_directories(home / rel);
      return std::vector<fs::path>{home / rel};
    };
  };
  // ~/.local/<link> leads to ~/victim, which holds notes.txt and an empty folder.
  auto linked_folder = [](const std::string& link) {
    return [link](const fs::path& home) {
      write_file(home / "victim" / "notes.txt", "the user's own\n");
      fs::create_directories(home / "victim" / "empty");
      fs::create_directories((home / ".local" / link).parent_path());
      fs::create_directory_symlink(home / "victim", home / ".local" / link);
      return std::vector<fs::path>{home / "victim" / "notes.txt", home / "victim" / "empty"};
    };
  };
  const Case cases[] = {
      {"a file above it", "file {home}/.local/../.bashrc", "", file_at(".bashrc")},
      {"a file above it through a dot", "file {home}/.local/./../.profile", "", file_at(".profile")},
      {"a cache beside it", "cache {home}/.local/../victim/notes.txt", "", file_at("victim/notes.txt")},
      {"an empty folder beside it", "dir {home}/.local/../victim", "", folder_at("victim")},
      {"a folder named like it", "file {home}/.local-old/notes.txt", "", file_at(".local-old/notes.txt")},
      {"a file in a linked folder", "file {home}/.local/share/linked/notes.txt", "", linked_folder("share/linked")},
      {"a folder in a linked folder", "dir {home}/.local/share/linked/empty", "", linked_folder("share/linked")},
      {"a link's target", "file {home}/.local/share/escape", "",
       [](const fs::path& home) {
         write_file(home / "victim.txt", "the user's own\n");
         fs::create_directories(home / ".local" / "share");
         fs::create_symlink(home / "victim.txt", home / ".local" / "share" / "escape");
         return std::vector<fs::path>{home / "victim.txt"};
       }},
      {"the program's list climbing out", "", "../../../../victim.txt", file_at("victim.txt")},
      {"the program's list naming an absolute path", "", "{home}/victim.txt", file_at("victim.txt")},
      {"the program's list through a linked folder", "", "linked/notes.txt", linked_folder("lib/selka/program/linked")},
      {"the program's list naming an empty folder above it", "", "../../../../empty", folder_at("empty")},
      {"a link named like an update's staging folder", "", "", linked_folder("lib/selka/.program.staging-Link01")},
      {"the program's folder a link elsewhere", "", "",
       [](const fs::path& home) {
         const fs::path elsewhere = home / "elsewhere";
         fs::rename(home / ".local" / kProgramFolder, elsewhere);
         fs::create_directory_symlink(elsewhere, home / ".local" / kProgramFolder);
         return std::vector<fs::path>{elsewhere / "selka", elsewhere / ".installed-files"};
       }},
  };
  auto substituted = [](std::string line, const fs::path& home) {
    if (auto at = line.find("{home}"); at != std::string::npos) line.replace(at, 6, home.string());
    return line.empty() ? line : line + "\n";
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = root_ / "cases" / std::to_string(index++);
    const fs::path prefix = home / ".local";
    fake_install(prefix, substituted(c.manifest_line, home), substituted(c.program_line, home));
    const auto victims = c.victims(home);
    env_.set("HOME", home.string());
    auto removed = script("uninstall.sh");
    EXPECT_EQ(removed.status, 0) << removed.text;
    for (const auto& victim : victims) EXPECT_TRUE(fs::exists(victim)) << victim << "\n" << removed.text;
    // The rest of the uninstall is done.
    std::vector<std::string> gone = {"bin/selka", "lib/selka/install-manifest"};
    if (!fs::is_symlink(prefix / kProgramFolder)) gone.push_back(kProgramFolder + "/selka");
    for (const auto& selka : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(prefix / selka))) << selka;
  }
}

// The program may have made itself the desktop's default for tel, callto
// and sip links; the uninstall takes its entry out of the user's
// mimeapps.list (in XDG_CONFIG_HOME when set), other handlers and the rest
// of the file staying as they were.
TEST_F(InstallScripts, UninstallTakesSelkaOutOfTheUsersDefaultHandlers) {
  const std::string before =
      "# the user's own note\n"
      "[Default Applications]\n"
      "x-scheme-handler/tel=com.drennet.selka.desktop;\n"
      "x-scheme-handler/sip=org.example.Phone.desktop;com.drennet.selka.desktop;\n"
      "x-scheme-handler/callto=com.drennet.selka.desktop;org.example.Phone.desktop;\n"
      "text/html=org.example.Browser.desktop;\n"
      "x-scheme-handler/mailto=com.drennet.selka-beta.desktop;\n"
      "\n"
      "[Added Associations]\n"
      "x-scheme-handler/tel=org.example.Phone.desktop;com.drennet.selka.desktop;org.example.Softphone.desktop;\n"
      "x-scheme-handler/callto=com.drennet.selka.desktop;\n"
      "\n"
      "[Removed Associations]\n"
      "x-scheme-handler/selka=com.drennet.selka.desktop;\n";
  const std::string after =
      "# the user's own note\n"
      "[Default Applications]\n"
      "x-scheme-handler/sip=org.example.Phone.desktop;\n"
      "x-scheme-handler/callto=org.example.Phone.desktop;\n"
      "text/html=org.example.Browser.desktop;\n"
      "x-scheme-handler/mailto=com.drennet.selka-beta.desktop;\n"
      "\n"
      "[Added Associations]\n"
      "x-scheme-handler/tel=org.example.Phone.desktop;org.example.Softphone.desktop;\n"
      "\n"
      "[Removed Associations]\n"
      "x-scheme-handler/selka=com.drennet.selka.desktop;\n";
  const std::string without = "[Default Applications]\ntext/html=org.example.Browser.desktop;\n";
  struct Case {
    const char* name;
    std::optional<std::string> config_home;  // XDG_CONFIG_HOME below the HOME, or unset
    bool linked;                             // mimeapps.list a link to a file elsewhere
    std::string content, expected;
  };
  const Case cases[] = {
      {"in ~/.config", std::nullopt, false, before, after},
      {"in XDG_CONFIG_HOME", "xdg-config", false, before, after},
      {"a link to the user's own file", "xdg-config", true, before, after},
      {"naming no Selka", std::nullopt, false, without, without},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = root_ / "cases" / std::to_string(index++);
    fake_install(home / ".local", "", "");
    env_.set("HOME", home.string());
    env_.set("XDG_CONFIG_HOME", c.config_home ? std::optional((home / *c.config_home).string()) : std::nullopt);
    const fs::path list = home / c.config_home.value_or(".config") / "mimeapps.list";
    const fs::path file = c.linked ? home / "dotfiles" / "mimeapps.list" : list;
    write_file(file, c.content);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    if (c.linked) {
      fs::create_directories(list.parent_path());
      fs::create_symlink(file, list);
    }
    // Another config folder's list is none of its business.
    const fs::path other = home / (c.config_home ? ".config" : "xdg-config") / "mimeapps.list";
    write_file(other, before);
    struct stat was {};
    ::stat(file.c_str(), &was);

    auto removed = script("uninstall.sh");
    EXPECT_EQ(removed.status, 0) << removed.text;
    EXPECT_EQ(read_text(list), c.expected);
    EXPECT_EQ(fs::is_symlink(list), c.linked);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_text(other), before);
    struct stat now {};
    ::stat(file.c_str(), &now);
    if (c.content == c.expected) {
      EXPECT_EQ(now.st_ino, was.st_ino) << "a list without Selka is not rewritten";
    }
  }
}

// An update killed on the way leaves its staging folder beside the
// program's, a whole program tree in it; the uninstall takes it away with
// the rest, and leaves the names no update makes.
TEST_F(InstallScripts, UninstallRemovesTheStagingFolderOfAKilledUpdate) {
  const fs::path home = root_ / "killed";
  const fs::path prefix = home / ".local";
  fake_install(prefix, "", "");
  const fs::path staging = prefix / "lib/selka/.program.staging-x7Qa2Z";
  write_file(staging / "selka", "#!/bin/sh\n");
  write_file(staging / "web-extensions/libselka-bridge.so", "new extension");
  write_file(staging / "notes/old/release.txt", "release notes");
  fs::create_symlink("../../selka", staging / "notes/old/program");
  write_file(staging / ".installed-files", "selka\n");
  write_file(prefix / "lib/selka/.program.staging-notes/mine.txt", "the user's own\n");
  env_.set("HOME", home.string());

  auto removed = script("uninstall.sh");
  EXPECT_EQ(removed.status, 0) << removed.text;
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging))) << removed.text;
  EXPECT_EQ(entries_below(prefix), (std::set<std::string>{"lib", "lib/selka", "lib/selka/.program.staging-notes",
                                                          "lib/selka/.program.staging-notes/mine.txt"}))
      << removed.text;
}

// A mimeapps.list the uninstall cannot read: it says so in one line naming
// the file, removes the rest and keeps its own list, so that a run once
// the file can be read takes Selka out of the default handlers and the list
// away. Root reads a file of mode 000 all the same: its run goes without
// the capabilities that let it.
TEST_F(InstallScripts, AnUnreadableMimeappsListIsLeftForTheNextUninstall) {
  std::vector<std::string> runner;
  if (::geteuid() == 0) {
    if (auto why = missing_program("/usr/bin/setpriv")) GTEST_SKIP() << "as root without setpriv: " << *why;
    runner = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
  }
  const fs::path home = root_ / "unreadable";
  const fs::path prefix = home / ".local";
  fake_install(prefix, "", "");
  env_.set("HOME", home.string());
  env_.set("XDG_CONFIG_HOME", (home / ".config").string());
  const fs::path list = home / ".config" / "mimeapps.list";
  const std::string before =
      "[Default Applications]\n"
      "x-scheme-handler/tel=com.drennet.selka.desktop;\n"
      "x-scheme-handler/sip=org.example.Phone.desktop;com.drennet.selka.desktop;\n";
  write_file(list, before);
  fs::permissions(list, fs::perms::none);
  std::vector<std::string> probe = runner;
  probe.insert(probe.end(), {"/bin/cat", list.string()});
  if (program_output(probe).status == 0) GTEST_SKIP() << "this test's user reads a file of mode 000";

  auto first = script("uninstall.sh", runner);
  EXPECT_EQ(first.status, 1) << first.text;
  int naming = 0;
  for (const auto& line : lines_of(first.text)) naming += line.find(list.string()) != std::string::npos;
  EXPECT_EQ(naming, 1) << first.text;
  EXPECT_NE(first.text.find("Could not rewrite " + list.string()), std::string::npos) << first.text;
  for (const char* gone : {"bin/selka", "lib/selka/program/selka", "lib/selka/program/.installed-files"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(prefix / gone))) << gone;
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib/selka/install-manifest"));
  fs::permissions(list, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_text(list), before);
  EXPECT_EQ(entries_below(home / ".config"), std::set<std::string>{"mimeapps.list"}) << "no copy left beside";

  auto second = script("uninstall.sh", runner);
  EXPECT_EQ(second.status, 0) << second.text;
  EXPECT_EQ(read_text(list), "[Default Applications]\nx-scheme-handler/sip=org.example.Phone.desktop;\n");
  EXPECT_FALSE(fs::exists(prefix)) << "the list and the folders it names go too";
}

// An install over one that put the program itself into ~/.local/bin (and
// its extension into ~/.local/lib/selka): bin/selka becomes the link, the
// program starts through it, and the uninstall removes both installs.
TEST_F(InstallScripts, AnInstallOverOneWithTheProgramInBinReplacesItAndIsUndone) {
  user_files();
  const auto before = contents();
  const std::string p = prefix_.string();
  write_file(prefix_ / "bin" / "selka", "#!/bin/sh\necho old\n");
  write_file(prefix_ / "lib/selka/web-extensions/libselka-bridge.so", "old extension");
  write_file(prefix_ / "lib/selka/install-manifest",
             "dir " + p + "/lib\ndir " + p + "/lib/selka\ndir " + p + "/lib/selka/web-extensions\nfile " + p +
                 "/bin/selka\nfile " + p + "/lib/selka/web-extensions/libselka-bridge.so\nfile " + p +
                 "/lib/selka/install-manifest\n");

  auto installed = script("run.sh");
  ASSERT_EQ(installed.status, 0) << installed.text;
  ASSERT_TRUE(fs::is_symlink(prefix_ / "bin" / "selka"));
  EXPECT_EQ(fs::read_symlink(prefix_ / "bin" / "selka"), kLinkTarget);
  EXPECT_EQ(entries_below(prefix_ / kProgramFolder), kProgramEntries);
  auto version = program_output({(prefix_ / "bin" / "selka").string(), "--version"});
  EXPECT_EQ(version.status, 0) << version.text;
  EXPECT_NE(version.text.find(SELKA_VERSION), std::string::npos) << version.text;

  auto removed = script("uninstall.sh");
  EXPECT_EQ(removed.status, 0) << removed.text;
  auto after = contents();
  after.erase("share/applications/mimeinfo.cache");
  EXPECT_EQ(after, before);
}

// The README's install, updated: the update replaces the program's folder
// and nothing else, so the other programs in ~/.local/bin stay as they are.
// A later install brings the folder back to what it installs, and the
// uninstall then removes everything of both.
TEST_F(InstallScripts, AnUpdateOfTheInstalledProgramLeavesTheOtherProgramsInBinInPlace) {
  using Entry = selka::test::ArchiveEntry;
  fs::create_directories(prefix_ / "bin");
  write_file(prefix_ / "bin" / "git-lfs", "#!/bin/sh\necho lfs\n");
  write_file(prefix_ / "bin" / "my-script", "#!/bin/sh\necho mine\n");
  write_file(prefix_ / "pipx" / "venvs" / "pipx" / "bin" / "pipx", "#!/bin/sh\n");
  fs::create_symlink("../pipx/venvs/pipx/bin/pipx", prefix_ / "bin" / "pipx");
  // ~/.local/bin but the link to the program, which the install adds.
  auto others_in_bin = [&] {
    auto bin = selka::test::snapshot(prefix_ / "bin");
    bin.erase("selka");
    return bin;
  };
  const auto bin_before = others_in_bin();
  const auto before = contents();

  auto installed = script("run.sh");
  ASSERT_EQ(installed.status, 0) << installed.text;

  const selka::test::MinisignKey key("release");
  selka::test::HttpsServer server(selka::test::TestCertificates::get().server_chain,
                                  selka::test::TestCertificates::get().server_key);
  const auto archive = selka::test::make_archive({{"selka", Entry::File, "#!/bin/sh\necho 99.0.0\n", 0755},
                                                  {"web-extensions", Entry::Dir, "", 0755},
                                                  {"web-extensions/libselka-bridge.so", Entry::File, "new extension"},
                                                  {"notes", Entry::Dir, "", 0755},
                                                  {"notes/release.txt", Entry::File, "new in 99"}});
  server.serve("/latest.json", {.body = nlohmann::json{{"version", "99.0.0"},
                                                       {"url", server.url("/selka.tar.gz")},
                                                       {"signature", key.sign(archive)}}
                                            .dump()});
  server.serve("/selka.tar.gz", {.body = std::string(archive.begin(), archive.end())});
  updater::UpdaterOptions options;
  options.connect_timeout = selka::testing::kPatience;
  options.low_speed_time = selka::testing::kPatience;
  options.test_ca_file = selka::test::TestCertificates::get().ca_cert;
  options.executable = fs::canonical(prefix_ / "bin" / "selka");
  auto updater = updater::Updater::obtain(server.url("/latest.json"), key.public_key_base64(), SELKA_VERSION, options);
  ASSERT_TRUE(updater) << updater.error();
  auto update = updater->check();
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(*update);
  auto verified = updater->download(**update);
  ASSERT_TRUE(verified) << verified.error();
  auto done = updater->install(**update, *verified);
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(others_in_bin(), bin_before);
  EXPECT_EQ(fs::read_symlink(prefix_ / "bin" / "selka"), kLinkTarget);
  const fs::path folder = prefix_ / kProgramFolder;
  const std::set<std::string> release = {"selka", ".installed-files", "web-extensions",
                                         "web-extensions/libselka-bridge.so", "notes", "notes/release.txt"};
  EXPECT_EQ(entries_below(folder), release);
  EXPECT_EQ(listed_entries(folder), release);
  EXPECT_EQ(read_text(prefix_ / "bin" / "selka"), "#!/bin/sh\necho 99.0.0\n");

  // An install again: the folder holds what it installs, and nothing of the
  // release it replaced.
  auto again = script("run.sh");
  ASSERT_EQ(again.status, 0) << again.text;
  EXPECT_EQ(entries_below(folder), kProgramEntries);
  EXPECT_EQ(listed_entries(folder), kProgramEntries);
  EXPECT_EQ(others_in_bin(), bin_before);

  auto removed = script("uninstall.sh");
  EXPECT_EQ(removed.status, 0) << removed.text;
  EXPECT_EQ(contents(), before);
}

}  // namespace
}  // namespace selka::install_test
