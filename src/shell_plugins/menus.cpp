// The menu service: menus and items the page builds, by resource id, shown
// as the application menu, a window's menu, a context menu or a tray menu.
// An item the user picks reaches the page that made it as the event
// "menu://activated" with {"id"} (and "checked" for a check item).
#include "shell/default_menu.hpp"
#include "shell_plugins/accelerator.hpp"
#include "shell_plugins/menu_model.hpp"

namespace selka::shell_plugins {

namespace {

// Only menus and submenus may hold items.
bool is_container(const MenuNode& n) { return n.kind == MenuKind::Menu || n.kind == MenuKind::Submenu; }

// Locks only for the lookup; the node is used afterwards through its shared pointer.
Result<std::shared_ptr<MenuNode>> node_arg(Call& c, std::string_view key = "rid") {
  auto rid = c.arg<std::uint32_t>(key);
  if (!rid) return std::unexpected(rid.error());
  std::lock_guard lock(c.state().m);
  return c.state().resources.get_as<MenuNode>(c.window(), *rid, "a menu or menu item");
}

// A lookup error passes through unchanged.
Result<std::shared_ptr<MenuNode>> container_arg(Call& c) {
  auto node = node_arg(c);
  if (node && !is_container(**node)) return fail("the resource is a menu item, not a menu or submenu");
  return node;
}

// After a change: the menus on show follow it.
Answer changed(Call& c, const std::shared_ptr<MenuNode>& node, json::Value answer = nullptr) {
  // The answer waits until the menus on show follow the change. If showing fails, the tree keeps
  // the change but the call is rejected.
  if (auto st = reapply_menus(c, node); !st) return failed(st.error());
  return done(std::move(answer));
}

Answer create(Call& c) {
  // The whole argument object is the description. The lock is held because menu_node requires it.
  if (!c.call().args || !c.call().args->is_object()) return failed("menu.create takes a menu item description");
  std::lock_guard lock(c.state().m);
  PLUGIN_TRY(node, menu_node(c, json::collapse_keys(*c.call().args), "kind"));
  return done(node_reference(c, node));
}

// The shell's default menu bar as a page menu the page may change; only a
// shell with platform services can show it.
Answer create_default(Call& c) {
  // Checked first, so no nodes or menu numbers are spent when the default menu could never be
  // shown.
  if (auto backend = c.backend(); !backend) return failed(backend.error());
  shell::Menu shell_menu = shell::default_menu(c.config().product_name);
  std::lock_guard lock(c.state().m);
  // Predefined items of the default menu keep the shell's own ids.
  std::function<Result<std::shared_ptr<MenuNode>>(const shell::Menu&, MenuKind, const std::string&)> build =
      [&](const shell::Menu& items, MenuKind kind, const std::string& text) -> Result<std::shared_ptr<MenuNode>> {
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    node->text = text;
    node->owner = c.window();
    node->native_id = std::string(kPageMenuPrefix) + std::to_string(c.state().next_menu_number++);
    node->id = "item-" + node->native_id.substr(kPageMenuPrefix.size());
    for (const shell::MenuItem& item : items) {
      // Each shell submenu becomes a Submenu node built the same way, with its title as text.
      if (item.is_submenu) {
        auto sub = build(item.submenu, MenuKind::Submenu, item.title);
        if (!sub) return sub;
        node->items.push_back(*sub);
        continue;
      }
      auto leaf = std::make_shared<MenuNode>();
      leaf->kind = MenuKind::Predefined;
      leaf->owner = c.window();
      leaf->text = item.title;
      leaf->native_id = std::string(kPageMenuPrefix) + std::to_string(c.state().next_menu_number++);
      // A leaf takes the shell item's id, or "separator", and keeps a copy of the shell item,
      // which to_shell_item returns as is.
      leaf->id = item.separator ? "separator" : item.id;
      leaf->shell_item = std::make_shared<const shell::MenuItem>(item);
      node->items.push_back(leaf);
    }
    // Only container nodes are entered in menu_items; leaves keep the shell's own ids for
    // activation.
    c.state().menu_items[node->native_id] = node;
    return node;
  };
  PLUGIN_TRY(menu, build(shell_menu, MenuKind::Menu, ""));
  return done(node_reference(c, menu));
}

// A single description is treated as a one-element list.
std::vector<json::Value> item_descriptions(const json::Value& items) {
  if (items.is_array()) return {items.begin(), items.end()};
  return {items};
}

// Adds items at a position (npos: the end).
Answer add_items(Call& c, std::optional<std::size_t> at) {
  // Every description is built and checked before anything is inserted, so a refused item leaves
  // the menu as it was.
  PLUGIN_TRY(menu, container_arg(c));
  PLUGIN_TRY(items, c.arg<json::Value>("items"));
  std::vector<std::shared_ptr<MenuNode>> made;
  {
    std::lock_guard lock(c.state().m);
    for (const auto& d : item_descriptions(items)) {
      PLUGIN_TRY(node, menu_node(c, d, "items"));
      if (node->kind == MenuKind::Menu) return failed(c.bad_arg("items", "a menu holds submenus and items, not menus"));
      // Refuses a node that is or contains the target, e.g. when A holds B, adding A into B would
      // make B contain itself.
      if (holds(*node, *menu)) return failed(c.bad_arg("items", "a submenu cannot hold itself"));
      made.push_back(node);
    }
    std::size_t pos = at ? *at : menu->items.size();
    // The end is a valid position: a menu with 3 items accepts 0 to 3.
    if (pos > menu->items.size())
      return failed(c.bad_arg("position", fmt::format("the menu has {} items", menu->items.size())));
    menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(pos), made.begin(), made.end());
  }
  return changed(c, menu);
}

Answer append(Call& c) { return add_items(c, std::nullopt); }
Answer prepend(Call& c) { return add_items(c, 0); }
Answer insert(Call& c) {
  PLUGIN_TRY(position, c.arg<std::uint32_t>("position"));
  return add_items(c, position);
}

// Matches by identity and removes only the first occurrence when the same node appears more than
// once.
Answer remove(Call& c) {
  PLUGIN_TRY(menu, container_arg(c));
  PLUGIN_TRY(item, node_arg(c, "item"));
  {
    std::lock_guard lock(c.state().m);
    auto it = std::ranges::find(menu->items, item);
    if (it == menu->items.end()) return failed("the item is not in this menu");
    menu->items.erase(it);
  }
  return changed(c, menu);
}

Answer remove_at(Call& c) {
  PLUGIN_TRY(menu, container_arg(c));
  PLUGIN_TRY(position, c.arg<std::uint32_t>("position"));
  json::Value removed;
  {
    std::lock_guard lock(c.state().m);
    // An out-of-range position answers with nothing instead of failing, and nothing is shown
    // again.
    if (position >= menu->items.size()) return done();
    auto node = menu->items[position];
    menu->items.erase(menu->items.begin() + position);
    removed = node_reference(c, node);
  }
  return changed(c, menu, std::move(removed));
}

Answer items(Call& c) {
  PLUGIN_TRY(menu, container_arg(c));
  std::lock_guard lock(c.state().m);
  json::Value out = json::Value::array();
  for (const auto& child : menu->items) out.push_back(node_reference(c, child));
  return done(std::move(out));
}

// Searches depth-first in item order and returns the first node with that id, at any nesting
// depth.
std::shared_ptr<MenuNode> find_by_id(const MenuNode& menu, const std::string& id) {
  for (const auto& child : menu.items) {
    if (child->id == id) return child;
    if (auto inner = find_by_id(*child, id)) return inner;
  }
  return nullptr;
}

Answer get(Call& c) {
  PLUGIN_TRY(menu, container_arg(c));
  PLUGIN_TRY(id, c.arg<std::string>("id"));
  std::lock_guard lock(c.state().m);
  auto found = find_by_id(*menu, id);
  // No match answers with nothing rather than an error.
  return found ? done(node_reference(c, found)) : done();
}

// Pops up only in the calling window, with either both coordinates or neither.
Answer popup(Call& c) {
  PLUGIN_TRY(menu, container_arg(c));
  PLUGIN_TRY(window, c.own_window());
  PLUGIN_TRY(x, c.arg<std::optional<double>>("x"));
  PLUGIN_TRY(y, c.arg<std::optional<double>>("y"));
  if (x.has_value() != y.has_value()) return failed("a menu position needs both `x` and `y`");
  PLUGIN_TRY(backend, c.backend());
  PLUGIN_TRY(shell_menu, to_shell_menu(*menu, c.config().product_name));
  std::optional<shell::LogicalPosition> at;
  if (x) at = shell::LogicalPosition{*x, *y};
  return status_answer(backend->popup_menu(window.label(), shell_menu, at, menu_activation(c.app(), c.shared_state())));
}

// The menu is recorded only after the backend accepts it, so reapply_menus tracks only menus
// actually shown.
Answer set_as_app_menu(Call& c) {
  PLUGIN_TRY(menu, container_arg(c));
  PLUGIN_TRY(backend, c.backend());
  PLUGIN_TRY(shell_menu, to_shell_menu(*menu, c.config().product_name));
  if (auto st = backend->set_app_menu(shell_menu, menu_activation(c.app(), c.shared_state())); !st) return failed(st.error());
  std::lock_guard lock(c.state().m);
  c.state().app_menu = menu;
  return done();
}

Answer set_as_window_menu(Call& c) {
  PLUGIN_TRY(menu, container_arg(c));
  PLUGIN_TRY(window, c.own_window());
  PLUGIN_TRY(backend, c.backend());
  PLUGIN_TRY(shell_menu, to_shell_menu(*menu, c.config().product_name));
  if (auto st = backend->set_window_menu(window.label(), shell_menu, menu_activation(c.app(), c.shared_state())); !st)
    return failed(st.error());
  std::lock_guard lock(c.state().m);
  // Each window keeps one menu, replaced by the next call for that window.
  c.state().window_menus[window.label()] = menu;
  return done();
}

// The Help and Window menus are roles of the macOS menu bar; a Linux menu
// bar has no such roles, so the submenu stays where it is.
Answer set_role(Call& c) {
  // Only checks that the menu is a submenu; nothing else changes.
  PLUGIN_TRY(menu, container_arg(c));
  if (menu->kind != MenuKind::Submenu) return failed("only a submenu can take this role");
  return done();
}

// Reads and sets one property of an item; `fits` says which kinds have it.
template <class T, class Get, class Set>
Answer property(Call& c, std::optional<std::string_view> key, bool (*fits)(MenuKind), std::string_view what, Get get,
                Set set) {
  // A missing key means read: the getter runs under the lock. A write sets the value under the
  // lock, then releases it before changed, because reapply_menus must run without it.
  PLUGIN_TRY(node, node_arg(c));
  if (!fits(node->kind)) return failed(fmt::format("a {} has no {}", kind_name(node->kind), what));
  if (!key) {
    std::lock_guard lock(c.state().m);
    return done(json::to_value(get(*node)));
  }
  PLUGIN_TRY(value, c.arg<T>(*key));
  {
    std::lock_guard lock(c.state().m);
    if (auto st = set(*node, std::move(value)); !st) return failed(st.error());
  }
  return changed(c, node);
}

// A predefined item has text but its enabled state is not settable; accelerators apply only to
// Item, Check and Icon.
bool has_text(MenuKind k) { return k != MenuKind::Menu; }
bool can_enable(MenuKind k) { return k != MenuKind::Menu && k != MenuKind::Predefined; }
bool can_check(MenuKind k) { return k == MenuKind::Check; }
bool has_accelerator(MenuKind k) { return k == MenuKind::Item || k == MenuKind::Check || k == MenuKind::Icon; }
bool has_icon(MenuKind k) { return k == MenuKind::Icon; }

// The setter passed here never runs, because a read passes no key.
Answer text(Call& c) {
  return property<std::string>(c, std::nullopt, has_text, "text", [](const MenuNode& n) { return n.text; },
                               [](MenuNode&, std::string) -> Status { return {}; });
}
Answer set_text(Call& c) {
  return property<std::string>(c, "text", has_text, "text", [](const MenuNode& n) { return n.text; },
                               [](MenuNode& n, std::string v) -> Status {
                                 n.text = std::move(v);
                                 return {};
                               });
}
Answer is_enabled(Call& c) {
  return property<bool>(c, std::nullopt, can_enable, "enabled state", [](const MenuNode& n) { return n.enabled; },
                        [](MenuNode&, bool) -> Status { return {}; });
}
Answer set_enabled(Call& c) {
  return property<bool>(c, "enabled", can_enable, "enabled state", [](const MenuNode& n) { return n.enabled; },
                        [](MenuNode& n, bool v) -> Status {
                          n.enabled = v;
                          return {};
                        });
}
Answer is_checked(Call& c) {
  return property<bool>(c, std::nullopt, can_check, "checked state", [](const MenuNode& n) { return n.checked; },
                        [](MenuNode&, bool) -> Status { return {}; });
}
Answer set_checked(Call& c) {
  return property<bool>(c, "checked", can_check, "checked state", [](const MenuNode& n) { return n.checked; },
                        [](MenuNode& n, bool v) -> Status {
                          n.checked = v;
                          return {};
                        });
}
// A null or empty accelerator clears it; any other text must parse before it is stored.
Answer set_accelerator(Call& c) {
  return property<std::optional<std::string>>(
      c, "accelerator", has_accelerator, "accelerator", [](const MenuNode& n) { return n.accelerator; },
      [](MenuNode& n, std::optional<std::string> v) -> Status {
        if (v && !v->empty()) {
          auto parsed = parse_accelerator(*v);
          if (!parsed) return std::unexpected(parsed.error());
        }
        n.accelerator = v.value_or("");
        return {};
      });
}

// A null icon clears it; otherwise the rid must name an image of the calling window.
Answer set_icon(Call& c) {
  PLUGIN_TRY(node, node_arg(c));
  if (!has_icon(node->kind)) return failed(fmt::format("a {} has no icon", kind_name(node->kind)));
  PLUGIN_TRY(icon_rid, c.arg<std::optional<std::uint32_t>>("icon"));
  {
    std::lock_guard lock(c.state().m);
    if (!icon_rid) {
      node->icon.reset();
    } else {
      PLUGIN_TRY(image, c.state().resources.get_as<Image>(c.window(), *icon_rid, "an image"));
      node->icon = image;
    }
  }
  return changed(c, node);
}

// Every menu operation runs on the main thread, which reapply_menus and the backend calls expect.
constexpr Operation kMenuOperations[] = {
    {"menu.create", Exec::Main, create},
    {"menu.create_default", Exec::Main, create_default},
    {"menu.append", Exec::Main, append},
    {"menu.prepend", Exec::Main, prepend},
    {"menu.insert", Exec::Main, insert},
    {"menu.remove", Exec::Main, remove},
    {"menu.remove_at", Exec::Main, remove_at},
    {"menu.items", Exec::Main, items},
    {"menu.get", Exec::Main, get},
    {"menu.popup", Exec::Main, popup},
    {"menu.set_as_app_menu", Exec::Main, set_as_app_menu},
    {"menu.set_as_window_menu", Exec::Main, set_as_window_menu},
    {"menu.set_as_help_menu", Exec::Main, set_role},
    {"menu.set_as_window_list_menu", Exec::Main, set_role},
    {"menu.text", Exec::Main, text},
    {"menu.set_text", Exec::Main, set_text},
    {"menu.is_enabled", Exec::Main, is_enabled},
    {"menu.set_enabled", Exec::Main, set_enabled},
    {"menu.is_checked", Exec::Main, is_checked},
    {"menu.set_checked", Exec::Main, set_checked},
    {"menu.set_accelerator", Exec::Main, set_accelerator},
    {"menu.set_icon", Exec::Main, set_icon},
};

}  // namespace

std::span<const Operation> menu_operations() { return kMenuOperations; }

}  // namespace selka::shell_plugins
