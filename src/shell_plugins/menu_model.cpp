#include "shell_plugins/menu_model.hpp"

#include "shell/default_menu.hpp"
#include "shell_plugins/accelerator.hpp"
#include "shell_plugins/tray_files.hpp"

namespace selka::shell_plugins {

namespace {

struct KindName {
  MenuKind kind;
  std::string_view name;
};
// Each MenuKind must appear here, because kind_name dereferences its lookup without checking for
// the end.
constexpr KindName kKinds[] = {
    {MenuKind::Menu, "Menu"},   {MenuKind::Submenu, "Submenu"}, {MenuKind::Item, "MenuItem"},
    {MenuKind::Check, "Check"}, {MenuKind::Icon, "Icon"},       {MenuKind::Predefined, "Predefined"},
};

// Page names of the shell's predefined items and the backend's names.
struct Predefined {
  std::string_view page;
  std::string_view shell;
};
// Page names map to the shell's names; describe stores the shell name, e.g. "SelectAll" becomes
// "select-all".
constexpr Predefined kPredefined[] = {
    {"Separator", "separator"}, {"Copy", "copy"},         {"Cut", "cut"},
    {"Paste", "paste"},         {"SelectAll", "select-all"}, {"Undo", "undo"},
    {"Redo", "redo"},           {"Minimize", "minimize"}, {"Hide", "hide"},
    {"HideOthers", "hide-others"}, {"CloseWindow", "close-window"}, {"Quit", "quit"},
    {"About", "about"},         {"Services", "services"},
};

// An absent or null member yields the fallback. A wrong type is reported against the call argument
// `key`, with the member named, e.g. "`enabled`: ...".
template <class T>
Result<T> member(const Call& c, const json::Value& object, std::string_view name, std::string_view key, T fallback) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return fallback;
  auto d = json::Decoder<T>::decode(*it);
  if (!d) return std::unexpected(c.bad_arg(key, "`" + std::string(name) + "`: " + d.error()));
  return std::move(*d);
}

// menu_items holds weak references, so registering a node never keeps it alive.
void register_items(ServiceState& state, const std::shared_ptr<MenuNode>& node) {
  state.menu_items[node->native_id] = node;
}

// The root is depth 0, so at most 17 levels are accepted. An integer reuses an existing node of
// the calling window by reference rather than copying, so one node can sit in several menus.
Result<std::shared_ptr<MenuNode>> describe(Call& c, const json::Value& d, std::string_view key, int depth) {
  if (depth > 16) return std::unexpected(c.bad_arg(key, "menus nest at most 16 deep"));
  if (d.is_number_integer()) {
    auto rid = json::decode<std::uint32_t>(d);
    if (!rid) return std::unexpected(c.bad_arg(key, rid.error()));
    return c.state().resources.get_as<MenuNode>(c.window(), *rid, "a menu or menu item");
  }
  if (!d.is_object()) return std::unexpected(c.bad_arg(key, json::invalid_type(d, "a menu item description or a resource id")));
  // An object without "kind" is a plain MenuItem.
  auto kind_text = member<std::string>(c, d, "kind", key, "MenuItem");
  if (!kind_text) return std::unexpected(kind_text.error());
  auto kind = std::ranges::find(kKinds, *kind_text, &KindName::name);
  if (kind == std::end(kKinds))
    return std::unexpected(c.bad_arg(key, "unknown menu item kind `" + *kind_text +
                                              "`, expected `Menu`, `Submenu`, `MenuItem`, `Check`, `Icon` or `Predefined`"));
  auto node = std::make_shared<MenuNode>();
  node->kind = kind->kind;
  node->owner = c.window();
  ServiceState& state = c.state();
  // The menu number is consumed before validation, so numbers are never reused even when the
  // description is refused.
  node->native_id = std::string(kPageMenuPrefix) + std::to_string(state.next_menu_number++);
  auto id = member<std::string>(c, d, "id", key, "");
  auto text = member<std::string>(c, d, "text", key, "");
  auto enabled = member<bool>(c, d, "enabled", key, true);
  auto checked = member<bool>(c, d, "checked", key, false);
  auto accelerator = member<std::string>(c, d, "accelerator", key, "");
  for (const auto* r : {&id, &text, &accelerator})
    if (!*r) return std::unexpected(r->error());
  if (!enabled) return std::unexpected(enabled.error());
  if (!checked) return std::unexpected(checked.error());
  // With no page id, the id derives from the number, e.g. native id "selka-page-menu:7" gets id
  // "item-7".
  node->id = id->empty() ? "item-" + node->native_id.substr(kPageMenuPrefix.size()) : *id;
  node->text = *text;
  node->enabled = *enabled;
  node->checked = *checked;
  // The accelerator is only parsed to validate it; the page's own text is what is stored.
  if (!accelerator->empty()) {
    auto parsed = parse_accelerator(*accelerator);
    if (!parsed) return std::unexpected(c.bad_arg(key, parsed.error()));
    node->accelerator = *accelerator;
  }
  if (node->kind == MenuKind::Predefined) {
    auto item = member<std::string>(c, d, "item", key, "");
    if (!item) return std::unexpected(item.error());
    auto known = std::ranges::find(kPredefined, *item, &Predefined::page);
    if (known == std::end(kPredefined))
      return std::unexpected(c.bad_arg(key, "unknown predefined item `" + *item + "`"));
    node->predefined = std::string(known->shell);
  }
  if (node->kind == MenuKind::Icon) {
    auto icon = member<std::optional<std::uint32_t>>(c, d, "icon", key, std::nullopt);
    if (!icon) return std::unexpected(icon.error());
    // A null or absent icon leaves the item without one; a given rid must be an image of the
    // calling window.
    if (*icon) {
      auto image = state.resources.get_as<Image>(c.window(), **icon, "an image");
      if (!image) return std::unexpected(image.error());
      node->icon = *image;
    }
  }
  // "items" is read only for containers. A child of kind Menu is refused, so Menu occurs only at
  // the root.
  if (node->kind == MenuKind::Menu || node->kind == MenuKind::Submenu) {
    auto items = d.find("items");
    if (items != d.end() && !items->is_null()) {
      if (!items->is_array()) return std::unexpected(c.bad_arg(key, "`items`: " + json::invalid_type(*items, "a sequence")));
      for (const auto& child : *items) {
        auto made = describe(c, child, key, depth + 1);
        if (!made) return made;
        if ((*made)->kind == MenuKind::Menu) return std::unexpected(c.bad_arg(key, "a menu holds submenus and items, not menus"));
        node->items.push_back(*made);
      }
    }
  }
  // Children were already registered during recursion, even when this parent later fails; the
  // parent is registered only once everything succeeded.
  register_items(state, node);
  return node;
}

// The reverse of describe for one node, recursing into submenus through to_shell_menu.
Result<shell::MenuItem> to_shell_item(const MenuNode& node, std::string_view product_name) {
  shell::MenuItem item;
  switch (node.kind) {
    case MenuKind::Predefined: {
      // Set by create_default: the shell's own item is returned as it was, keeping its id.
      if (node.shell_item) return *node.shell_item;
      if (node.predefined == "separator") {
        item.separator = true;
        return item;
      }
      auto made = shell::predefined_item(node.predefined, product_name, node.text);
      if (!made) return std::unexpected("the shell has no predefined item `" + node.predefined + "`");
      return *made;
    }
    case MenuKind::Submenu: {
      item.title = node.text;
      item.is_submenu = true;
      item.enabled = node.enabled;
      auto inner = to_shell_menu(node, product_name);
      if (!inner) return std::unexpected(inner.error());
      item.submenu = std::move(*inner);
      return item;
    }
    case MenuKind::Menu:
      return fail("a menu cannot be an item");
    // Check falls through so it shares the plain item's fields and adds only its checked state.
    case MenuKind::Check:
      item.checked = node.checked;
      [[fallthrough]];
    case MenuKind::Item:
    case MenuKind::Icon:
      item.id = node.native_id;
      item.title = node.text;
      item.accelerator = node.accelerator;
      item.enabled = node.enabled;
      return item;
  }
  // Reached only for a value outside the listed kinds.
  return fail("unknown menu item kind");
}

}  // namespace

std::string_view kind_name(MenuKind kind) {
  auto it = std::ranges::find(kKinds, kind, &KindName::kind);
  return it->name;
}

Result<std::shared_ptr<MenuNode>> menu_node(Call& c, const json::Value& description, std::string_view key) {
  return describe(c, description, key, 0);
}

// A non-container becomes a one-item menu holding itself; a container yields its children only,
// not itself.
Result<shell::Menu> to_shell_menu(const MenuNode& node, std::string_view product_name) {
  shell::Menu out;
  if (node.kind != MenuKind::Menu && node.kind != MenuKind::Submenu) {
    auto item = to_shell_item(node, product_name);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
    return out;
  }
  for (const auto& child : node.items) {
    auto item = to_shell_item(*child, product_name);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The {rid, kind, id} triple is what every menu operation answers with for a node.
json::Value node_reference(Call& c, const std::shared_ptr<MenuNode>& node) {
  const std::uint32_t rid = c.state().resources.id_for(c.window(), node);
  return {{"rid", rid}, {"kind", kind_name(node->kind)}, {"id", node->id}};
}

// Compares by identity, not by id, recursing through every descendant; add_items uses it to refuse
// cycles.
bool holds(const MenuNode& node, const MenuNode& inside) {
  if (&node == &inside) return true;
  return std::ranges::any_of(node.items, [&](const auto& child) { return holds(*child, inside); });
}

// Collects the menus on show while holding the lock, then calls the backend with the lock
// released.
Status reapply_menus(Call& c, const std::shared_ptr<MenuNode>& changed) {
  std::vector<std::shared_ptr<TrayIcon>> trays;
  std::shared_ptr<MenuNode> app_menu;
  std::vector<std::pair<std::string, std::shared_ptr<MenuNode>>> window_menus;
  {
    std::lock_guard lock(c.state().m);
    for (const auto& [id, tray] : c.state().trays)
      if (tray->menu && holds(*tray->menu, *changed)) trays.push_back(tray);
    if (c.state().app_menu && holds(*c.state().app_menu, *changed)) app_menu = c.state().app_menu;
    for (const auto& [window, menu] : c.state().window_menus)
      if (holds(*menu, *changed)) window_menus.emplace_back(window, menu);
  }
  // Nothing holding the node is shown, so no backend is needed and the change succeeds silently.
  if (trays.empty() && !app_menu && window_menus.empty()) return {};
  auto backend = c.backend();
  if (!backend) return std::unexpected(backend.error());
  // One activation callback serves all re-applied menus.
  MenuActivated activate = menu_activation(c.app(), c.shared_state());
  // Stops at the first failure, so menus later in the order are not shown again.
  for (const auto& tray : trays)
    if (auto st = apply_tray(c, *tray); !st) return st;
  if (app_menu) {
    auto menu = to_shell_menu(*app_menu, c.config().product_name);
    if (!menu) return std::unexpected(menu.error());
    if (auto st = (*backend)->set_app_menu(*menu, activate); !st) return st;
  }
  for (const auto& [window, node] : window_menus) {
    auto menu = to_shell_menu(*node, c.config().product_name);
    if (!menu) return std::unexpected(menu.error());
    if (auto st = (*backend)->set_window_menu(window, *menu, activate); !st) return st;
  }
  return {};
}

// An unknown id or a node that no longer exists is ignored.
void menu_item_activated(const shell::ShellHandle& app, ServiceState& state, const std::string& native_id) {
  std::shared_ptr<MenuNode> node;
  {
    std::lock_guard lock(state.m);
    auto it = state.menu_items.find(native_id);
    if (it == state.menu_items.end() || !(node = it->second.lock())) return;
    // The check is flipped under the lock before notifying, so "checked" in the payload is the new
    // state; for example, an unchecked item reports true.
    if (node->kind == MenuKind::Check) node->checked = !node->checked;
  }
  json::Value payload = {{"id", node->id}};
  if (node->kind == MenuKind::Check) payload["checked"] = node->checked;
  send_to_window(app, node->owner, "menu://activated", payload);
}

}  // namespace selka::shell_plugins
