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

#include "shell/services/services.hpp"

namespace selka::shell::headless {

class HeadlessCore;

class HeadlessServices final : public services::BackendServices {
 public:
  explicit HeadlessServices(std::weak_ptr<HeadlessCore> core) : core_(std::move(core)) {}

  std::string shell_version() override;
  Result<services::WindowTraits> window_traits(std::string_view label) override;
  Result<Rect> webview_bounds(std::string_view label) override;
  Status toggle_maximize(std::string_view label) override;
  Status toggle_devtools(std::string_view label) override;
  Status start_dragging(std::string_view label) override;
  Result<PhysicalPosition> cursor_position() override;
  Menu default_menu() override;
  std::optional<MenuItem> predefined_item(std::string_view name, const std::string& text) override;
  Status set_app_menu(const Menu& menu, services::MenuActivated on_activate) override;
  Status set_window_menu(std::string_view label, const Menu& menu, services::MenuActivated on_activate) override;
  Status popup_menu(std::string_view label, const Menu& menu, std::optional<LogicalPosition> at,
                    services::MenuActivated on_activate) override;
  Status tray_apply(const services::TrayIconState& state, services::MenuActivated on_activate) override;
  Status tray_remove(std::string_view id) override;
  void clipboard_read_text(services::TextCallback done) override;
  Status clipboard_write_text(const std::string& text) override;
  Status grab_shortcut(const std::string& accelerator, services::ShortcutActivated on_activate) override;
  Status ungrab_shortcut(const std::string& accelerator) override;
  Status open_url(const std::string& url) override;
  Status reveal_in_folder(const std::filesystem::path& item) override;

  // ---- the system side; any thread ----
  // The user presses and releases a grabbed shortcut (normalised form);
  // false when nothing holds it.
  bool press_shortcut(const std::string& accelerator);
  void set_cursor_position(PhysicalPosition p);

 private:
  std::shared_ptr<HeadlessCore> core() const;

  std::weak_ptr<HeadlessCore> core_;
  std::mutex m_;
  std::optional<std::string> clipboard_;
  std::map<std::string, services::ShortcutActivated, std::less<>> grabs_;
  PhysicalPosition cursor_{};
};

// The headless backend's services of a running application (nullptr when
// it has none).
std::shared_ptr<HeadlessServices> services_of(const ShellHandle& app);

}  // namespace selka::shell::headless
