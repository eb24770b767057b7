// Tray icons through Ayatana AppIndicator (StatusNotifierItem). The indicator
// protocol does not tell an application where its icon is drawn, so icons
// found here carry no rectangle. Main thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/gtk/menu.hpp"
#include "shell/shell.hpp"

namespace selka::backends::gtk {

struct TrayIconSpec {
  std::string id;
  // A PNG or SVG file; absent: the host's fallback icon of the theme.
  std::optional<std::filesystem::path> icon;
  std::string title;
  shell::Menu menu;
  bool visible = true;
};

class TrayHost {
 public:
  // fallback_icon: the theme icon shown until an owner gives one (the
  // program's own, named like its identifier); empty: a generic one.
  explicit TrayHost(std::string fallback_icon = {});
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // False when the shell was built without AppIndicator.
  static bool available();

  Status create(const TrayIconSpec& spec, MenuActivate on_menu);
  Status remove(std::string_view id);
  bool contains(std::string_view id) const;
  std::vector<std::string> ids() const;
  Status set_menu(std::string_view id, const shell::Menu& menu, MenuActivate on_menu);
  Status set_icon(std::string_view id, const std::filesystem::path& icon);
  // The theme name of the icon shown (a given file's name without its
  // extension); empty for an unknown id.
  std::string icon_name(std::string_view id) const;
  Status set_title(std::string_view id, const std::string& title);
  // Text beside the icon, where the host shows labels; empty for none.
  Status set_label(std::string_view id, const std::string& label);
  Status set_visible(std::string_view id, bool visible);

 private:
  struct Icon;
  Icon* find(std::string_view id) const;
  std::string fallback_icon_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;
};

}  // namespace selka::backends::gtk
