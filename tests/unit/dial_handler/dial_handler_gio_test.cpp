// The dial-handler commands on the desktop's own default applications (GIO,
// the user's mimeapps.list), with the program's desktop entry and another
// dialer's installed in a temporary XDG_DATA_HOME. GIO reads the XDG folders
// once per process, so every case runs in a child process that sets them
// before anything reaches GIO, and reports what it saw as lines of text.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/facilities.hpp"
#include "dial_handler/dial_handler.hpp"
#include "platform/default_apps/default_apps.hpp"
#include "platform/user_notifications/user_notifications.hpp"
#include "support/private_services.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "windows/integrations.hpp"

namespace selka::dial_handler {
namespace {

namespace fs = std::filesystem;
namespace da = platform::default_apps;

constexpr const char* kOther = "org.example.dialer.desktop";

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The desktop's handler choices as mimeapps.list holds them, one line each
// (a list's closing ";" left out).
std::vector<std::string> defaults_in(const fs::path& mimeapps) {
  std::vector<std::string> out;
  std::istringstream in(read_text(mimeapps));
  bool in_defaults = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) in_defaults = line == "[Default Applications]";
    else if (in_defaults && line.starts_with("x-scheme-handler/"))
      out.push_back(line.ends_with(";") ? line.substr(0, line.size() - 1) : line);
  }
  return out;
}

class DialHandlerGioTest : public selka::testing::TempHome {
 protected:
  fs::path applications() const { return root_ / "data" / "applications"; }
  fs::path mimeapps() const { return root_ / "config" / "mimeapps.list"; }

  // The shipped entry, starting a program that exists (GIO passes over an
  // entry whose program it cannot find).
  void install_program_entry(const fs::path& folder) const {
    fs::create_directories(folder);
    std::istringstream in(read_text(SELKA_DESKTOP_ENTRY));
    std::ofstream out(folder / "com.drennet.selka.desktop");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Exec=")) line = "Exec=/bin/true %u";
      out << line << "\n";
    }
  }
  void install_other_dialer() const {
    fs::create_directories(applications());
    std::ofstream(applications() / kOther)
        << "[Desktop Entry]\nType=Application\nName=Other dialer\nExec=/bin/true %u\n"
           "MimeType=x-scheme-handler/tel;x-scheme-handler/callto;x-scheme-handler/sip;\n";
  }

  // Runs body in a child process with the XDG folders of this test (the
  // machine's own entries out of sight) and the desktop's real handlers;
  // answers the lines it reported.
  std::vector<std::string> in_child(const std::function<void(std::vector<std::string>&)>& body) {
    fs::create_directories(root_ / "system-data");
    fs::create_directories(root_ / "system-config");
    int fds[2];
    if (::pipe(fds) != 0) return {"no pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::setenv("XDG_DATA_DIRS", (root_ / "system-data").c_str(), 1);
      ::setenv("XDG_CONFIG_DIRS", (root_ / "system-config").c_str(), 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      platform::FacilitiesScope gio(platform::FacilitiesScope::altered(
          [](platform::Facilities& f) { f.default_apps = da::make_gio_default_apps(); }));
      std::vector<std::string> lines;
      body(lines);
      std::string text;
      for (const auto& l : lines) text += l + "\n";
      std::size_t at = 0;
      while (at < text.size()) {
        ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended abnormally";
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // An installed program as the bundle rule sees it: <prefix>/bin/selka with
  // its entry in <prefix>/share/applications.
  fs::path installed_executable() const {
    install_program_entry(root_ / "prefix" / "share" / "applications");
    return root_ / "prefix" / "bin" / "selka";
  }
};

std::string answer(const backends::headless::CallOutcome& out) { return (out.ok ? "ok " : "err ") + out.payload_json; }

std::string flags(const std::string& status_json) {
  // "ttf": tel, callto, sip default or not, in order.
  std::string out;
  for (std::size_t at = 0; (at = status_json.find("\"isDefault\":", at)) != std::string::npos; at += 12)
    out += status_json.compare(at + 12, 4, "true") == 0 ? 't' : 'f';
  return out;
}

TEST_F(DialHandlerGioTest, StatusBeforeAndAfterRegistrationBesideAnotherDefaultHandler) {
  install_program_entry(applications());
  install_other_dialer();
  const fs::path executable = installed_executable();
  auto lines = in_child([&](std::vector<std::string>& out) {
    // Another program made itself the handler of all three.
    auto desktop = platform::facilities()->default_apps;
    for (const char* scheme : {"tel", "callto", "sip"}) out.push_back(std::to_string(desktop->set_default_handler(scheme, kOther)));
    selka::testing::RunningApp app;
    windows::set_executable_path("/opt/elsewhere/selka");
    out.push_back("before " + flags(app.call("get_dial_handler_status").payload_json));
    out.push_back("uninstalled " + answer(app.call("set_default_dial_handler")));
    windows::set_executable_path(executable);
    auto registered = app.call("set_default_dial_handler");
    out.push_back("registered " + std::string(registered.ok ? "ok " : "err ") + flags(registered.payload_json));
    out.push_back("after " + flags(app.call("get_dial_handler_status").payload_json));
    out.push_back("handler " + desktop->default_handler("tel").value_or("none"));
    windows::set_executable_path({});
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"0", "0", "0", "before fff", R"(uninstalled err "not-installed")",
                                             "registered ok ttt", "after ttt", "handler com.drennet.selka.desktop"}));
  EXPECT_EQ(defaults_in(mimeapps()), (std::vector<std::string>{"x-scheme-handler/tel=com.drennet.selka.desktop",
                                                               "x-scheme-handler/callto=com.drennet.selka.desktop",
                                                               "x-scheme-handler/sip=com.drennet.selka.desktop"}));
}

TEST_F(DialHandlerGioTest, NoHandlerAtAllAndAnEntryTheDesktopDoesNotKnow) {
  // The bundle rule holds, but the desktop has no entry of the program in
  // its folders: nothing handles the schemes and the write is refused.
  const fs::path executable = installed_executable();
  auto lines = in_child([&](std::vector<std::string>& out) {
    selka::testing::RunningApp app;
    windows::set_executable_path(executable);
    out.push_back(answer(app.call("get_dial_handler_status")));
    out.push_back(answer(app.call("set_default_dial_handler")));
    windows::set_executable_path({});
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"(ok {"isSupported":true,"schemes":[{"scheme":"tel","isDefault":false},{"scheme":"callto","isDefault":false},{"scheme":"sip","isDefault":false}]})");
  EXPECT_EQ(lines[1], R"x(err "The desktop refused Selka as the tel handler (status 1)")x");
  EXPECT_FALSE(fs::exists(mimeapps()));
}

// The desktop's handlers, with the user's configuration folder turned into a
// plain file just before the write for one scheme: GIO cannot write
// mimeapps.list from then on.
struct BreaksBefore final : da::DefaultApps {
  std::shared_ptr<da::DefaultApps> real;
  std::string scheme;
  fs::path config, moved;
  std::vector<std::string> tried;
  std::optional<std::string> default_handler(const std::string& s) override { return real->default_handler(s); }
  int set_default_handler(const std::string& s, const std::string& id) override {
    tried.push_back(s);
    if (s == scheme) {
      fs::rename(config, moved);
      std::ofstream(config) << "not a folder\n";
    }
    return real->set_default_handler(s, id);
  }
};

TEST_F(DialHandlerGioTest, ARefusedWriteNamesTheSchemeKeepsTheEarlierOnesAndTriesNoMore) {
  install_program_entry(applications());
  const fs::path executable = installed_executable();
  const fs::path moved = root_ / "config-before";
  auto lines = in_child([&](std::vector<std::string>& out) {
    auto breaking = std::make_shared<BreaksBefore>();
    breaking->real = platform::facilities()->default_apps;
    breaking->scheme = "callto";
    breaking->config = root_ / "config";
    breaking->moved = moved;
    fs::create_directories(breaking->config);
    platform::FacilitiesScope facilities(
        platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.default_apps = breaking; }));
    selka::testing::RunningApp app;
    windows::set_executable_path(executable);
    out.push_back(answer(app.call("set_default_dial_handler")));
    std::string tried = "tried";
    for (const auto& s : breaking->tried) tried += " " + s;
    out.push_back(tried);
    windows::set_executable_path({});
  });
  ASSERT_EQ(lines.size(), 2u);
  // GIO's code for a configuration path that is not a folder (4 with
  // Debian 12's GLib); never 0, which would read as success.
  EXPECT_TRUE(lines[0].starts_with(R"x(err "The desktop refused Selka as the callto handler (status )x")) << lines[0];
  EXPECT_FALSE(lines[0].ends_with("(status 0)\"")) << lines[0];
  EXPECT_EQ(lines[1], "tried tel callto");
  EXPECT_EQ(defaults_in(moved / "mimeapps.list"),
            (std::vector<std::string>{"x-scheme-handler/tel=com.drennet.selka.desktop"}));
}

// The status against what the desktop's opener takes for each scheme, in
// layouts of installed entries with and without the folders' mimeinfo.cache.
// xdg-mime (its own rules, not GIO's) answers the same question from the
// same folders when it is installed.
struct Layout {
  const char* name;
  // Another dialer for "tel" only, with this InitialPreference (none: absent).
  std::optional<int> dialer_preference;
  bool cache;              // the folders' mimeinfo.cache made after installing
  bool user_chose_dialer;  // mimeapps.list names the dialer for "tel"
  const char* flags;       // tel, callto, sip
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

const Layout kLayouts[] = {
    {"the program's entry alone, no cache", std::nullopt, false, false, "ttt"},
    {"the program's entry alone, with the cache", std::nullopt, true, false, "ttt"},
    {"a dialer the entries prefer, no cache", 5, false, false, "ftt"},
    {"a dialer the user chose for tel", 0, true, true, "ftt"},
};

class DialHandlerLayoutTest : public DialHandlerGioTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(DialHandlerLayoutTest, StatusIsWhatTheDesktopOpens) {
  const Layout& layout = GetParam();
  install_program_entry(applications());
  if (layout.dialer_preference)
    std::ofstream(applications() / kOther)
        << "[Desktop Entry]\nType=Application\nName=Other dialer\nExec=/bin/true %u\n"
           "MimeType=x-scheme-handler/tel;\nInitialPreference="
        << *layout.dialer_preference << "\n";
  if (layout.cache) {
    const std::string tool = "/usr/bin/update-desktop-database";
    if (!selka::testing::missing_program(tool)) {
      ASSERT_EQ(selka::testing::run_program({tool, applications().string()}), 0);
    } else {
      // The tool's output for these entries, written by hand.
      std::ofstream cache(applications() / "mimeinfo.cache");
      cache << "[MIME Cache]\n";
      for (const char* scheme : {"tel", "callto", "sip"})
        cache << "x-scheme-handler/" << scheme << "=com.drennet.selka.desktop;"
              << (layout.dialer_preference && std::string_view(scheme) == "tel" ? std::string(kOther) + ";" : "")
              << "\n";
    }
  }
  if (layout.user_chose_dialer) {
    fs::create_directories(root_ / "config");
    std::ofstream(mimeapps()) << "[Default Applications]\nx-scheme-handler/tel=" << kOther << "\n";
  }
  const std::string xdg_mime = "/usr/bin/xdg-mime";
  const bool compare = !selka::testing::missing_program(xdg_mime);
  auto lines = in_child([&](std::vector<std::string>& out) {
    // xdg-mime takes a desktop environment's own tool when it sees one.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
      ::unsetenv(name);
    selka::testing::RunningApp app;
    out.push_back(flags(app.call("get_dial_handler_status").payload_json));
    if (!compare) return;
    std::string opened;
    for (const char* scheme : {"tel", "callto", "sip"}) {
      auto answer = selka::testing::program_output({xdg_mime, "query", "default", std::string("x-scheme-handler/") + scheme});
      opened += answer.status == 0 && answer.text == "com.drennet.selka.desktop\n" ? 't' : 'f';
    }
    out.push_back(opened);
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], layout.flags) << layout.name;
  if (!compare) GTEST_SKIP() << "compared with no opener: " << *selka::testing::missing_program(xdg_mime);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], lines[0]) << layout.name << ": xdg-mime opens another program than the status says";
}

INSTANTIATE_TEST_SUITE_P(Layouts, DialHandlerLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace selka::dial_handler
