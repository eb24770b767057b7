// The application menu's own items and their actions.
#include <array>

#include <fmt/format.h>

#include "app/cache_clear.hpp"
#include "app/entry_points.hpp"
#include "config/window_labels.hpp"
#include "environment/subdomain.hpp"
#include "windows/main_window.hpp"

namespace selka::app {

namespace {

struct OwnItem {
  std::string_view id;
  std::string_view title;  // ends with U+2026, not three full stops
  std::string_view accelerator;
};
// Each item goes in at the next position. With kFirstPosition 2, they land at 2, 3 and 4, and the
// separator lands at 5.
constexpr std::array<OwnItem, 3> kOwnItems{{
    {"settings", "Settings\u2026", "CmdOrCtrl+,"},
    {"subdomain", "Subdomain\u2026", ""},
    {"clear-cache", "Clear cache\u2026", ""},
}};
// Counted from 0 in the first submenu, each after the previous insertion.
constexpr std::size_t kFirstPosition = 2;

Status insert_at(std::vector<shell::MenuItem>& items, std::size_t position, shell::MenuItem item) {
  // Inserting at size() appends. Only a position past the end fails; for example, position 3 fails
  // in a two-item submenu.
  if (position > items.size())
    return fail(fmt::format("cannot insert menu item at position {}: the menu has {} items", position,
                                       items.size()));
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  return {};
}

}  // namespace

Result<shell::Menu> build_application_menu(shell::ShellHandle, shell::Menu menu) {
  // A menu with no leading submenu comes back unchanged and counts as success.
  if (menu.empty() || !menu.front().is_submenu) return menu;
  auto& app_menu = menu.front().submenu;
  std::size_t position = kFirstPosition;
  for (const OwnItem& own : kOwnItems) {
    shell::MenuItem item;
    item.id = own.id;
    item.title = own.title;
    item.accelerator = own.accelerator;
    // On a failed insert, the partly changed copy of the menu is dropped and only the error is
    // returned.
    if (auto r = insert_at(app_menu, position++, std::move(item)); !r) return std::unexpected(r.error());
  }
  shell::MenuItem separator;
  separator.separator = true;
  if (auto r = insert_at(app_menu, position, std::move(separator)); !r) return std::unexpected(r.error());
  return menu;
}

// Any other id is ignored. "settings" shows main at once on the calling thread, while the
// subdomain and clear-cache prompts are posted to the main thread.
void handle_menu_event(shell::ShellHandle app, std::string_view id) {
  if (id == "settings") {
    // Main is shown before the open-settings event is sent, and the result of the send is ignored.
    windows::show_main_window_impl(app);
    (void)app.send_window_event(config::kMainWindowLabel, "open-settings");
  } else if (id == "subdomain") {
    (void)app.run_on_main([app] { environment::subdomain::prompt(app); });
  } else if (id == "clear-cache") {
    prompt_cache_clear(app);
  }
}

}  // namespace selka::app
