/*
 * Implements the application-level page commands and lists them as command table rows. get_os_info
 * gathers a fixed platform name, the os-release VERSION_ID normalised to major.minor.patch, the
 * kernel's node name from uname and a language tag derived from the locale variables. Every row
 * runs as Mode::Sync except save_text_file, which is Mode::Blocking because it waits on the save
 * panel.
 */
#include "app/shell_commands.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "app/login_item.hpp"
#include "app/save_file.hpp"
#include "config/window_labels.hpp"
#include "util/atomic_file.hpp"
#include "windows/call_session.hpp"
#include "windows/main_window.hpp"

namespace selka::json {

const std::vector<Field<app::OsInfo>>& RecordSpec<app::OsInfo>::fields() {
  using O = app::OsInfo;
  static const std::vector<Field<O>> f = {
      field("platform", &O::platform),
      field("version", &O::version),
      field("hostname", &O::hostname),
      field("locale", &O::locale),
  };
  return f;
}

}  // namespace selka::json

namespace selka::app {

namespace {

constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kUnknownVersion = "Unknown";
constexpr std::string_view kSpace = " \t\r\n\v\f";

// An all-whitespace input gives an empty view; otherwise the span from the first to the last
// non-space character, so "  8 \n" gives "8".
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// An os-release value: plain, or in single or double quotes (the latter with
// backslash escapes), as the file format borrows them from the shell.
std::string unquote_os_release(std::string_view raw) {
  // A lone quote, or mismatched quotes such as an opening double and a closing single, is returned
  // exactly as written.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (quote == '\'') return std::string(inner);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // Inside double quotes, a backslash before a double quote, backslash, backtick or dollar is
      // dropped and the next character is kept literally; a backslash before anything else, or at
      // the very end, stays.
      if (inner[i] == '\\' && i + 1 < inner.size() && std::string_view("\"\\`$").find(inner[i + 1]) != std::string_view::npos)
        ++i;
      out += inner[i];
    }
    return out;
  }
  return std::string(raw);
}

}  // namespace

void exit_app(shell::ShellHandle app, std::optional<bool> force) {
  if (force.value_or(false) || !windows::has_open_call_session()) {
    app->exit(0);
    return;
  }
  windows::show_main_window_impl(app);
  (void)app.broadcast_event("confirm-quit");
}

std::string normalize_os_version(std::optional<std::string_view> value) {
  if (!value) return std::string(kUnknownVersion);
  const std::string_view v = trim(*value);
  if (v.empty()) return std::string(kUnknownVersion);
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = v.find('.', start);
    const std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Digits only (an unsigned parse takes no sign), nothing after them, and
    // a number that fits.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::string(*value);
    parts.push_back(n);
    if (parts.size() > 3) return std::string(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  parts.resize(3, 0);
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

std::optional<std::string> read_os_release_version(const std::filesystem::path& file) {
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    // Lines are trimmed first, so an indented key still matches; "VERSION_ID =" with a space
    // before the sign does not.
    if (!l.starts_with("VERSION_ID=")) continue;
    found = unquote_os_release(l.substr(std::string_view("VERSION_ID=").size()));  // the last assignment counts
  }
  // An empty value, "" or '' included, gives none rather than an empty string, even when it is the
  // last assignment.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> system_version_id() {
  // The file's own rule: /etc first, the vendor copy when /etc has none.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::error_code ec;
    // The first file that exists decides: an /etc/os-release without VERSION_ID gives none, and
    // /usr/lib is then not read. An error while checking counts as absent.
    if (std::filesystem::exists(file, ec)) return read_os_release_version(file);
  }
  return std::nullopt;
}

std::string preferred_language() {
  std::string chosen;
  // LANGUAGE is a colon-separated list whose first non-empty entry wins, so ":fr_FR:de" gives
  // fr-FR. The C and POSIX test below applies to that entry too.
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string_view l(list);
    while (!l.empty() && chosen.empty()) {
      const auto colon = l.find(':');
      chosen = std::string(l.substr(0, colon));
      l = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    }
  }
  // These are read in order only while nothing has been chosen yet.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!chosen.empty()) break;
    if (const char* v = std::getenv(name); v && *v) chosen = v;
  }
  // "de_DE.UTF-8@euro" -> "de-DE": the codeset and modifier say nothing about
  // the language.
  chosen = chosen.substr(0, chosen.find_first_of(".@"));
  // "C.UTF-8" has already been cut to "C" here, so it also gives an empty tag.
  if (chosen == "C" || chosen == "POSIX") return {};
  std::ranges::replace(chosen, '_', '-');
  return json::utf8_lossy(chosen);
}

OsInfo get_os_info() {
  OsInfo info;
  info.platform = kPlatform;
  auto version = system_version_id();
  info.version = normalize_os_version(version ? std::optional<std::string_view>(*version) : std::nullopt);
  struct utsname names {};
  // A failing uname leaves hostname empty instead of failing the command.
  if (::uname(&names) == 0) info.hostname = json::utf8_lossy(names.nodename);
  info.locale = preferred_language();
  return info;
}

Status open_devtools(shell::ShellHandle app) {
  auto main = app.get_window(config::kMainWindowLabel);
  // The devtools call's own result is dropped; only a missing main window is reported.
  if (!main) return fail("Main window not found");
  (void)main->open_devtools();
  return {};
}

void set_taskbar_overlay(shell::ShellHandle, std::string) {}

std::vector<commands::CommandDescriptor> shell_commands() {
  using namespace commands;
  std::vector<commands::CommandDescriptor> rows;
  // Each Handle{} and Arg, in order, matches a parameter of the function it follows; an Arg's text
  // is the page argument's name.
  rows.push_back(make_command("exit_app", Mode::Sync, exit_app, Handle{}, Arg<std::optional<bool>>{"force"}));
  rows.push_back(make_command("get_os_info", Mode::Sync, get_os_info));
  rows.push_back(make_command("open_devtools", Mode::Sync, open_devtools, Handle{}));
  rows.push_back(
      make_command("set_taskbar_overlay", Mode::Sync, set_taskbar_overlay, Handle{}, Arg<std::string>{"state"}));
  rows.push_back(make_command("set_autostart", Mode::Sync, set_autostart, Handle{}, Arg<bool>{"enabled"}));
  rows.push_back(make_command("is_autostart_enabled", Mode::Sync, is_autostart_enabled, Handle{}));
  rows.push_back(make_command("save_text_file", Mode::Blocking, save_text, Handle{},
                              Arg<std::string>{"fileName"}, Arg<std::string>{"contents"}));
  return rows;
}

}  // namespace selka::app
