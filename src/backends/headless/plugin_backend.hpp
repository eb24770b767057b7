// What only a backend can do for the page's platform services, headless:
// the clipboard, key grabs, tray icons and menus live in memory, and every
// change the system would see is a request in the shell's log. The system
// side (tests, selka-harness) presses shortcuts and moves the pointer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/plugin_backend.hpp"

namespace selka::backends::headless {

class HeadlessCore;

class HeadlessPluginBackend final : public shell::PluginBackend {
 public:
  explicit HeadlessPluginBackend(std::weak_ptr<HeadlessCore> core) : core_(std::move(core)) {}

  std::string shell_version() override;
  Result<shell::PhysicalPosition> cursor_position() override;
  Status set_app_menu(const shell::Menu& menu, shell::MenuActivated on_activate) override;
  Status set_window_menu(std::string_view label, const shell::Menu& menu, shell::MenuActivated on_activate) override;
  Status popup_menu(std::string_view label, const shell::Menu& menu, std::optional<shell::LogicalPosition> at,
                    shell::MenuActivated on_activate) override;
  Status tray_apply(const shell::TrayIconState& state, shell::MenuActivated on_activate) override;
  Status tray_remove(std::string_view id) override;
  void clipboard_read_text(shell::TextCallback done) override;
  Status clipboard_write_text(const std::string& text) override;
  Status grab_shortcut(const std::string& accelerator, shell::ShortcutActivated on_activate) override;
  Status ungrab_shortcut(const std::string& accelerator) override;
  Status open_url(const std::string& url) override;
  Status reveal_in_folder(const std::filesystem::path& item) override;

  // ---- the system side; any thread ----
  // The user presses and releases a grabbed shortcut (normalised form);
  // false when nothing holds it.
  bool press_shortcut(const std::string& accelerator);
  void set_cursor_position(shell::PhysicalPosition p);

 private:
  std::shared_ptr<HeadlessCore> core() const;

  std::weak_ptr<HeadlessCore> core_;
  std::mutex m_;
  std::optional<std::string> clipboard_;
  std::map<std::string, shell::ShortcutActivated, std::less<>> grabs_;
  shell::PhysicalPosition cursor_{};
};

// The headless backend's services of a running application (nullptr when
// it has none).
std::shared_ptr<HeadlessPluginBackend> plugin_backend_of(const shell::ShellHandle& app);

}  // namespace selka::backends::headless
