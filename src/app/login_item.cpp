#include "app/login_item.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app/entry_points.hpp"
#include "json/record.hpp"
#include "updater/updater.hpp"
#include "util/atomic_file.hpp"
#include "util/desktop_entry.hpp"
#include "util/os_error.hpp"

namespace selka::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryName = "com.drennet.selka.desktop";
// The name earlier builds gave the entry. Left behind, it would keep
// starting the program at login after the user turned that off.
constexpr std::string_view kLegacyEntryName = "selka.desktop";
constexpr std::string_view kProductName = "Selka";

std::unexpected<std::string> io_failure(const std::error_code& ec) {
  return std::unexpected(util::os_error_text(ec));
}

}  // namespace

std::string desktop_entry(const std::string& name, const fs::path& program, const std::vector<std::string>& args) {
  std::string exec = util::quote_exec_argument(program.string());
  for (const auto& a : args) exec += ' ' + util::quote_exec_argument(a);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      util::escape_string_value(name), util::escape_string_value(exec));
}

std::optional<fs::path> autostart_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "autostart";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "autostart";
  return std::nullopt;
}

LoginItem::LoginItem(std::optional<fs::path> entry_file, fs::path program, std::vector<std::string> args,
                     std::optional<fs::path> legacy_file)
    : entry_file_(std::move(entry_file)),
      legacy_file_(std::move(legacy_file)),
      program_(std::move(program)),
      args_(std::move(args)) {}

LoginItem LoginItem::for_running_program() {
  auto dir = autostart_dir();
  return LoginItem(dir ? std::optional<fs::path>(*dir / kEntryName) : std::nullopt, updater::running_executable(),
                   {std::string(app::kLaunchedByAutostart)},
                   dir ? std::optional<fs::path>(*dir / kLegacyEntryName) : std::nullopt);
}

// Only an entry this program wrote is taken for ours: another program's
// file that happens to carry the old name is left alone.
bool LoginItem::legacy_entry_is_ours() const {
  if (!legacy_file_) return false;
  auto text = util::read_file(*legacy_file_);
  if (!text) return false;
  bool named = false, launched = false;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line == fmt::format("Name={}", kProductName)) named = true;
    if (line.starts_with("Exec=") && line.find(app::kLaunchedByAutostart) != std::string_view::npos) launched = true;
  }
  return named && launched;
}

Result<void> LoginItem::remove_legacy_entry() const {
  if (!legacy_entry_is_ours()) return {};
  std::error_code ec;
  fs::remove(*legacy_file_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return io_failure(ec);
  return {};
}

Result<fs::path> LoginItem::entry() const {
  if (!entry_file_) return fail("no autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  return *entry_file_;
}

Result<void> LoginItem::enable() const {
  std::error_code ec;
  const std::string shown = program_.string();
  if (!fs::exists(program_, ec)) return fail(fmt::format("app path doesn't exist: {}", shown));
  if (!program_.is_absolute()) return fail(fmt::format("app path is not absolute: {}", shown));
  // The entry file is UTF-8 text; a path that is not cannot be written in it.
  if (const std::string readable = json::utf8_lossy(shown); readable != shown)
    return fail(fmt::format("app path is not valid UTF-8: {}", readable));
  auto file = entry();
  if (!file) return std::unexpected(file.error());
  if (auto made = util::ensure_dir(file->parent_path(), 0700); !made) return io_failure(made.error());
  if (auto written = util::write_file_atomic(*file, desktop_entry(std::string(kProductName), program_, args_), 0644);
      !written)
    return io_failure(written.error());
  // The new entry starts the program; a second one would start it twice.
  return remove_legacy_entry();
}

Result<void> LoginItem::disable() const {
  auto file = entry();
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  fs::remove(*file, ec);  // false without an error when there was none
  // Nothing to remove is done, even when the folder cannot exist because a
  // file stands where it would be.
  if (ec && ec != std::errc::not_a_directory) return io_failure(ec);
  return remove_legacy_entry();
}

Result<bool> LoginItem::is_enabled() const {
  auto file = entry();
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  bool present = fs::exists(*file, ec);
  if (ec) return io_failure(ec);
  return present || legacy_entry_is_ours();
}

std::shared_ptr<LoginItem> login_item_service(const shell::ShellHandle& app) {
  if (auto registered = app.state().try_get<LoginItem>()) return registered;
  // Two first uses at once: the first registration wins and both read it.
  return app.state().put<LoginItem>(LoginItem::for_running_program());
}

Result<void> set_autostart(shell::ShellHandle app, bool enabled) {
  auto item = login_item_service(app);
  return enabled ? item->enable() : item->disable();
}

Result<bool> is_autostart_enabled(shell::ShellHandle app) { return login_item_service(app)->is_enabled(); }

}  // namespace selka::app
