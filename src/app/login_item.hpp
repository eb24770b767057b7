// Launch at login: an XDG autostart entry that starts the running program
// with the launch arguments. The entry's presence is the only state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace selka::app {

// The whole entry file for the program and its launch arguments, quoted by
// the Desktop Entry rules (util/desktop_entry.hpp).
std::string desktop_entry(const std::string& name, const std::filesystem::path& program,
                          const std::vector<std::string>& args);

// The folder autostart entries live in: $XDG_CONFIG_HOME/autostart when
// XDG_CONFIG_HOME is absolute, else $HOME/.config/autostart; none without
// either.
std::optional<std::filesystem::path> autostart_dir();

// The login-item service, kept in the StateRegistry.
class LoginItem {
 public:
  // entry_file: where the entry is written; program: the executable that
  // login starts; args: its launch arguments.
  // legacy_file: where an earlier build of this program wrote its entry
  // under another name; an entry there that this program wrote counts as
  // enabled and goes when the setting is written.
  LoginItem(std::optional<std::filesystem::path> entry_file, std::filesystem::path program,
            std::vector<std::string> args, std::optional<std::filesystem::path> legacy_file = std::nullopt);
  // The running program with "--launched-by-autostart", its entry named
  // "com.drennet.selka.desktop" in autostart_dir() (earlier builds:
  // "selka.desktop").
  static LoginItem for_running_program();

  // Writes (or rewrites) the entry, creating its folder when missing.
  Result<void> enable() const;
  // Removes the entry; nothing happens when there is none.
  Result<void> disable() const;
  Result<bool> is_enabled() const;

 private:
  Result<std::filesystem::path> entry() const;
  bool legacy_entry_is_ours() const;
  Result<void> remove_legacy_entry() const;
  std::optional<std::filesystem::path> entry_file_;
  std::optional<std::filesystem::path> legacy_file_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// The service registered on the application; made from the running program
// on first use when nothing registered one before.
std::shared_ptr<LoginItem> login_item_service(const shell::ShellHandle& app);

// Bodies of the page commands set_autostart and is_autostart_enabled.
Result<void> set_autostart(shell::ShellHandle app, bool enabled);
Result<bool> is_autostart_enabled(shell::ShellHandle app);

}  // namespace selka::app
