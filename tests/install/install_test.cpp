// scripts/run.sh and scripts/uninstall.sh against a temporary HOME that
// already holds files of the user's own in ~/.local: what the install
// writes, the desktop entry as the desktop's validator and opener read it,
// the installed program starting from there with its icon, a second install
// while it runs, and the uninstall leaving ~/.local as it was before.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "gui/gui_support.hpp"
#include "support/private_services.hpp"
#include "support/temp_home.hpp"

namespace selka::install_test {
namespace {

namespace fs = std::filesystem;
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

// What the install writes into the prefix, its list of them included.
std::set<std::string> installed_files() {
  std::set<std::string> files{"bin/selka",
                              "lib/selka/web-extensions/libselka-bridge.so",
                              "lib/selka/install-manifest",
                              "share/applications/com.drennet.selka.desktop",
                              "share/dbus-1/services/com.drennet.selka.SearchProvider.service",
                              "share/gnome-shell/search-providers/com.drennet.selka.search-provider.ini",
                              "share/icons/hicolor/scalable/apps/com.drennet.selka.svg"};
  for (int side : kIconSides) files.insert(icon_file(side));
  return files;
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

  ProgramOutput script(const std::string& name) {
    selka::testing::ScopedEnv env;
    env.set("SELKA_BUILD_DIR", kBuild.string());
    env.set("SELKA_INSTALL_ONLY", "1");
    return program_output({"/bin/bash", (kSource / "scripts" / name).string()});
  }

  // Files and folders under ~/.local, relative to it ("dir/" for a folder).
  std::set<std::string> contents() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(prefix_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.insert(fs::relative(it->path(), prefix_).string() + (it->is_directory() ? "/" : ""));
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
  const auto deadline = std::chrono::steady_clock::now() + gui_test::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto icons = gui_test::process_window_icons(pid); !icons.empty()) return icons;
    if ((ended = ::waitpid(pid, nullptr, WNOHANG) == pid)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

// What a search through a session bus that starts services from `services`
// gets: "answered" once the provider answered (the program it started is
// then stopped), else the error.
std::string search_starting_the_provider(const fs::path& services) {
  selka::testing::PrivateBus bus(services);
  if (bus.skip_reason()) return "skipped: " + *bus.skip_reason();
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    std::string text = error->message;
    g_error_free(error);
    return "no connection: " + text;
  }
  auto call = [&](const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                  const char* reply) {
    return g_dbus_connection_call_sync(connection, name, path, interface, method, args, G_VARIANT_TYPE(reply),
                                       G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, &error);
  };
  // The started program takes this bus as its session bus.
  GVariantBuilder environment;
  g_variant_builder_init(&environment, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&environment, "{ss}", "DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "UpdateActivationEnvironment", g_variant_new("(a{ss})", &environment), "()");
  if (r) {
    g_variant_unref(r);
    const char* terms[] = {"ann", nullptr};
    r = call("com.drennet.selka.SearchProvider", "/com/drennet/selka/SearchProvider", "org.gnome.Shell.SearchProvider2",
             "GetInitialResultSet", g_variant_new("(^as)", terms), "(as)");
  }
  std::string outcome = "answered";
  if (r) {
    g_variant_unref(r);
  } else {
    outcome = error->message;
    g_clear_error(&error);
  }
  if (GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", "com.drennet.selka.SearchProvider"),
                             "(u)")) {
    guint32 pid = 0;
    g_variant_get(owner, "(u)", &pid);
    g_variant_unref(owner);
    selka::testing::stop_process(static_cast<pid_t>(pid));
  }
  g_clear_error(&error);
  g_object_unref(connection);
  return outcome;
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

  // The entry names the installed program and its icon, and the desktop's
  // validator has nothing to say about it (nor about the packaged one).
  const fs::path entry = prefix_ / "share/applications/com.drennet.selka.desktop";
  const std::string program = (prefix_ / "bin" / "selka").string();
  int execs = 0;
  for (const auto& line : lines_of(read_text(entry))) {
    if (line.starts_with("Exec=")) {
      ++execs;
      EXPECT_TRUE(line.starts_with("Exec=\"" + program + "\" ")) << line;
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
// takes it away again with everything in it. The HOME's name holds a space
// and a dollar sign: the entry still starts the installed program.
TEST_F(InstallScripts, AnInstallIntoAnEmptyHomeIsUndoneEntirely) {
  const fs::path home = root_ / "a $home";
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

}  // namespace
}  // namespace selka::install_test
