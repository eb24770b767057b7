// Page-made menus: built from the page's descriptions, turned into the
// shell's menu descriptions, and put back wherever they are shown after a
// change, so that a tray menu follows what the page sets.
#pragma once

#include "shell_plugins/context.hpp"

namespace selka::shell_plugins {

// Native ids of page-made items begin with this, so a backend's activation
// of one goes to its page and never to the program's own menu handler.
inline constexpr std::string_view kPageMenuPrefix = "selka-page-menu:";
inline bool is_page_menu_id(std::string_view id) { return id.starts_with(kPageMenuPrefix); }

std::string_view kind_name(MenuKind kind);

// A node from a description (an object with "kind") or from a resource id
// the calling window holds. Call with the state's lock held.
Result<std::shared_ptr<MenuNode>> menu_node(Call& c, const json::Value& description, std::string_view key);

// The shell's description of a menu node's items (of the node itself for an
// item); predefined items are the shell's own, named for the product.
Result<shell::Menu> to_shell_menu(const MenuNode& node, std::string_view product_name);

// {rid, kind, id} of a node, registering it in the calling window's table.
// Call with the state's lock held.
json::Value node_reference(Call& c, const std::shared_ptr<MenuNode>& node);

// Shows every installed menu (tray icons, application and window menus) that
// holds the node again, with its current state. Main thread, lock not held.
Status reapply_menus(Call& c, const std::shared_ptr<MenuNode>& changed);

// Whether `node` is `inside` or holds it.
bool holds(const MenuNode& node, const MenuNode& inside);

}  // namespace selka::shell_plugins
