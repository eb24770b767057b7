/*
 * Builds menu items for the shell's predefined actions from one fixed table and assembles the
 * default menu from them. Each item's id is the predefined prefix plus its table name, and
 * predefined_name reverses that. The accelerators of a whole menu tree are checked with the
 * accelerator parser.
 */
#include "shell/default_menu.hpp"

#include <algorithm>

#include "shell/accelerator.hpp"

namespace selka::shell {

namespace {

struct Predefined {
  std::string_view name;
  std::string_view title;  // "{}" stands for the product name
  std::string_view accelerator;
};
// Only what the shell can carry out on this system: the macOS Services menu
// and "Hide Others" have no counterpart here and are not offered.
constexpr Predefined kPredefined[] = {
    {"about", "About {}", ""},
    {"hide", "Hide {}", "CmdOrCtrl+H"},
    {"quit", "Quit {}", "CmdOrCtrl+Q"},
    {"undo", "Undo", "CmdOrCtrl+Z"},
    {"redo", "Redo", "CmdOrCtrl+Shift+Z"},
    {"cut", "Cut", "CmdOrCtrl+X"},
    {"copy", "Copy", "CmdOrCtrl+C"},
    {"paste", "Paste", "CmdOrCtrl+V"},
    {"select-all", "Select All", "CmdOrCtrl+A"},
    {"minimize", "Minimize", "CmdOrCtrl+M"},
    {"close-window", "Close Window", "CmdOrCtrl+W"},
};

// Only the first "{}" is replaced, and a pattern without one comes back unchanged: "Hide {}" with
// "Notes" gives "Hide Notes".
std::string titled(std::string_view pattern, std::string_view product_name) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, product_name);
  return out;
}

MenuItem separator() {
  MenuItem item;
  item.separator = true;
  return item;
}

MenuItem submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem item;
  item.title = std::move(title);
  item.is_submenu = true;
  item.submenu = std::move(items);
  return item;
}

// Walks the submenus depth first and stops at the first accelerator the parser refuses, answering
// its error. An empty accelerator is not parsed.
Status check_items(const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    if (!item.accelerator.empty())
      if (auto parsed = parse_accelerator(item.accelerator); !parsed) return std::unexpected(parsed.error());
    if (auto st = check_items(item.submenu); !st) return st;
  }
  return {};
}

}  // namespace

// A name missing from the table gives nothing. A non-empty text replaces the table's title, but
// the accelerator always comes from the table.
std::optional<MenuItem> predefined_item(std::string_view name, std::string_view product_name, std::string_view text) {
  auto it = std::ranges::find(kPredefined, name, &Predefined::name);
  if (it == std::end(kPredefined)) return std::nullopt;
  MenuItem item;
  item.id = std::string(kPredefinedPrefix) + std::string(name);
  item.title = text.empty() ? titled(it->title, product_name) : std::string(text);
  item.accelerator = std::string(it->accelerator);
  return item;
}

// Any id with the prefix answers what follows it, whether or not the table has that name.
std::optional<std::string_view> predefined_name(std::string_view id) {
  if (!id.starts_with(kPredefinedPrefix)) return std::nullopt;
  return id.substr(kPredefinedPrefix.size());
}

Menu default_menu(std::string_view product_name) {
  // Every name passed here is in kPredefined, so the optional always holds an item.
  auto item = [&](std::string_view name) { return *predefined_item(name, product_name); };
  return {
      submenu(std::string(product_name), {item("about"), separator(), item("hide"), separator(), item("quit")}),
      submenu("Edit", {item("undo"), item("redo"), separator(), item("cut"), item("copy"), item("paste"),
                       item("select-all")}),
      submenu("Window", {item("minimize"), item("close-window")}),
  };
}

Status check_accelerators(const Menu& menu) { return check_items(menu); }

}  // namespace selka::shell
