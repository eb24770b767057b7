// What a page holds by resource id: images, menus and their items, tray
// icons. Ids are handed out once per application and never reused; each
// window has a table of its own, so that a page reaches only what it made or
// looked up itself, and a window's table goes away with the window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell_plugins/shell_plugins.hpp"

namespace selka::shell_plugins {

struct Image {
  RgbaImage pixels;
};

enum class MenuKind { Menu, Submenu, Item, Check, Icon, Predefined };

// A menu, a submenu or an item, as the page describes it. Items carry the
// id the page gave them and a native id that names them to the backend, so
// that no page-made item can pass for one of the program's own.
struct MenuNode {
  MenuKind kind = MenuKind::Item;
  std::string id;
  std::string native_id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::shared_ptr<Image> icon;  // Icon items
  std::string predefined;       // Predefined items: the item's name
  std::shared_ptr<const shell::MenuItem> shell_item;  // an item of the shell's default menu, shown as it is
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu and Submenu
  std::string owner;            // the window whose page made it
};

struct TrayIcon {
  TrayIconState state;
  std::shared_ptr<MenuNode> menu;
  std::shared_ptr<Image> icon;
  std::optional<std::filesystem::path> temp_dir;  // where icon files go
  bool menu_on_left_click = true;
  std::string owner;
  std::uint64_t icon_serial = 0;  // names the next icon file
  std::shared_ptr<Image> written_icon;  // the image icon_file holds
  bool removed = false;                 // tray.remove took it away
};

using Resource = std::variant<std::shared_ptr<Image>, std::shared_ptr<MenuNode>, std::shared_ptr<TrayIcon>>;

class Resources {
 public:
  std::uint32_t add(const std::string& window, Resource resource);
  // The resource with the id in the window's table, or the error text.
  Result<Resource> get(const std::string& window, std::uint32_t rid) const;
  template <class T>
  Result<std::shared_ptr<T>> get_as(const std::string& window, std::uint32_t rid, std::string_view what) const {
    auto r = get(window, rid);
    if (!r) return std::unexpected(r.error());
    if (auto* p = std::get_if<std::shared_ptr<T>>(&*r)) return *p;
    return std::unexpected("resource id " + std::to_string(rid) + " is not " + std::string(what));
  }
  // The id this window already holds for the object, else a new one.
  std::uint32_t id_for(const std::string& window, const Resource& resource);
  Status close(const std::string& window, std::uint32_t rid);
  void forget_window(std::string_view window);

 private:
  std::uint32_t next_ = 1;
  std::map<std::string, std::map<std::uint32_t, Resource>, std::less<>> by_window_;
};

}  // namespace selka::shell_plugins
