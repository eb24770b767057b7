// The tray service. Tray icons belong to the application, found by their
// id from any page; a page holds one by resource id. The system tray here
// is the indicator protocol (StatusNotifierItem): it shows the icon's menu on
// every click and never tells where the icon is drawn.
#include <unistd.h>

#include "shell_plugins/menu_model.hpp"
#include "shell_plugins/tray_files.hpp"

namespace selka::shell_plugins {

namespace {

constexpr std::size_t kMaxTrayIdLength = 64;

// A tray id is 1 to 64 letters, digits, '-', '_' or '.'. "main.tray" passes; "my tray" fails on
// the space, and so does an empty id.
bool valid_tray_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxTrayIdLength) return false;
  return std::ranges::all_of(id, [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.';
  });
}

// The rid is looked up only in the caller's window. tray.remove leaves rids in place, so a removed
// tray is refused here by its id.
Result<std::shared_ptr<TrayIcon>> tray_arg(Call& c) {
  auto rid = c.arg<std::uint32_t>("rid");
  if (!rid) return std::unexpected(rid.error());
  std::lock_guard lock(c.state().m);
  auto tray = c.state().resources.get_as<TrayIcon>(c.window(), *rid, "a tray icon");
  if (tray && (*tray)->removed) return fail(fmt::format("the tray icon `{}` was removed", (*tray)->state.id));
  return tray;
}

// An optional resource argument of a kind; null or absent clears it.
template <class T>
Result<std::shared_ptr<T>> optional_resource(Call& c, std::string_view key, std::string_view what) {
  auto rid = c.arg<std::optional<std::uint32_t>>(key);
  if (!rid) return std::unexpected(rid.error());
  // An absent or null argument gives an empty pointer, which callers store as clearing the icon or
  // menu.
  if (!*rid) return std::shared_ptr<T>();
  std::lock_guard lock(c.state().m);
  return c.state().resources.get_as<T>(c.window(), **rid, what);
}

Result<std::optional<std::filesystem::path>> temp_dir_arg(Call& c, std::string_view key) {
  auto path = c.arg<std::optional<std::string>>(key);
  if (!path) return std::unexpected(path.error());
  if (!*path) return std::optional<std::filesystem::path>{};
  std::error_code ec;
  // The folder must be absolute and an existing directory. The error_code overload makes a failed
  // stat read as not a directory.
  if ((*path)->empty() || (*path)->front() != '/' || !std::filesystem::is_directory(**path, ec))
    return std::unexpected(c.bad_arg(key, "the folder for tray icon files must be an absolute path to a folder that exists"));
  return std::optional<std::filesystem::path>(**path);
}

// The indicator host opens the menu on a left click, always.
Status left_click_choice(bool menu_on_left_click) {
  // Only true is accepted, since the host offers no other behaviour.
  if (menu_on_left_click) return {};
  return fail(
      "the system tray opens a tray icon's menu on every click; it cannot keep the menu to the right button");
}

// Applies a change to a tray icon: changed in place, shown again, and put
// back as it was when the backend refuses it.
template <class F>
Answer change(Call& c, F edit) {
  // The whole TrayIcon is copied before the edit, so a refused apply puts back every field. The
  // copy shares the Image and MenuNode pointers with the live icon. The lock is not held here,
  // because apply_tray needs it released.
  PLUGIN_TRY(tray, tray_arg(c));
  TrayIcon before = *tray;
  if (auto st = edit(*tray); !st) return failed(st.error());
  if (auto st = apply_tray(c, *tray); !st) {
    *tray = std::move(before);
    return failed(st.error());
  }
  return done();
}

// Every argument is read and checked before any state changes. A bad argument therefore leaves no
// trace beyond nothing.
Answer create(Call& c) {
  PLUGIN_TRY(id, c.arg<std::optional<std::string>>("id"));
  PLUGIN_TRY(icon, optional_resource<Image>(c, "icon", "an image"));
  PLUGIN_TRY(menu, optional_resource<MenuNode>(c, "menu", "a menu"));
  PLUGIN_TRY(tooltip, c.arg<std::optional<std::string>>("tooltip"));
  PLUGIN_TRY(title, c.arg<std::optional<std::string>>("title"));
  PLUGIN_TRY(as_template, c.arg<std::optional<bool>>("iconAsTemplate"));
  PLUGIN_TRY(left_click, c.arg<std::optional<bool>>("menuOnLeftClick"));
  PLUGIN_TRY(temp_dir, temp_dir_arg(c, "tempDirPath"));
  if (id && !valid_tray_id(*id))
    return failed(c.bad_arg("id", "a tray icon id is 1 to 64 letters, digits, `-`, `_` or `.`"));
  if (auto st = left_click_choice(left_click.value_or(true)); !st) return failed(st.error());
  auto tray = std::make_shared<TrayIcon>();
  {
    std::lock_guard lock(c.state().m);
    // Without an id, trays are named "tray-1", "tray-2" and so on. The counter advances even when
    // the name then collides, for example with a page's own "tray-2".
    tray->state.id = id ? *id : "tray-" + std::to_string(c.state().next_tray_number++);
    if (c.state().trays.contains(tray->state.id))
      return failed(fmt::format("a tray icon with the id `{}` already exists", tray->state.id));
  }
  tray->owner = c.window();
  tray->icon = icon;
  tray->menu = menu;
  tray->state.tooltip = tooltip;
  tray->state.title = title;
  tray->state.icon_as_template = as_template.value_or(false);
  tray->temp_dir = temp_dir;
  // The tray is shown before it is recorded. A failed apply leaves nothing in trays or in the
  // resource table.
  if (auto st = apply_tray(c, *tray); !st) return failed(st.error());
  std::lock_guard lock(c.state().m);
  c.state().trays.emplace(tray->state.id, tray);
  const std::uint32_t rid = c.state().resources.add(c.window(), tray);
  return done({{"rid", rid}, {"id", tray->state.id}});
}

// An unknown id answers with no value. A known one gets the caller's existing rid for it, or a new
// rid, so any page can reach an application tray.
Answer find(Call& c) {
  PLUGIN_TRY(id, c.arg<std::string>("id"));
  std::lock_guard lock(c.state().m);
  auto it = c.state().trays.find(id);
  if (it == c.state().trays.end()) return done();
  return done(c.state().resources.id_for(c.window(), it->second));
}

// Removal works by id from any window. The backend removes the icon first, and only then is its
// file unlinked. The flag set under the lock makes every other window's rid for it refuse later
// calls.
Answer remove(Call& c) {
  PLUGIN_TRY(id, c.arg<std::string>("id"));
  std::shared_ptr<TrayIcon> tray;
  {
    std::lock_guard lock(c.state().m);
    auto it = c.state().trays.find(id);
    if (it == c.state().trays.end()) return failed(fmt::format("no tray icon with the id `{}`", id));
    tray = it->second;
  }
  PLUGIN_TRY(backend, c.backend());
  if (auto st = backend->tray_remove(id); !st) return failed(st.error());
  if (tray->state.icon_file) ::unlink(tray->state.icon_file->c_str());
  std::lock_guard lock(c.state().m);
  tray->removed = true;
  c.state().trays.erase(id);
  return done();
}

Answer set_icon(Call& c) {
  PLUGIN_TRY(icon, optional_resource<Image>(c, "icon", "an image"));
  return change(c, [&](TrayIcon& t) -> Status {
    t.icon = icon;
    return {};
  });
}

Answer set_menu(Call& c) {
  PLUGIN_TRY(menu, optional_resource<MenuNode>(c, "menu", "a menu"));
  return change(c, [&](TrayIcon& t) -> Status {
    t.menu = menu;
    return {};
  });
}

Answer set_tooltip(Call& c) {
  PLUGIN_TRY(tooltip, c.arg<std::optional<std::string>>("tooltip"));
  return change(c, [&](TrayIcon& t) -> Status {
    t.state.tooltip = tooltip;
    return {};
  });
}

Answer set_title(Call& c) {
  PLUGIN_TRY(title, c.arg<std::optional<std::string>>("title"));
  return change(c, [&](TrayIcon& t) -> Status {
    t.state.title = title;
    return {};
  });
}

Answer set_visible(Call& c) {
  PLUGIN_TRY(visible, c.arg<bool>("visible"));
  return change(c, [&](TrayIcon& t) -> Status {
    t.state.visible = visible;
    return {};
  });
}

// Where later icon files go; null returns to the private default folder.
Answer set_temp_dir(Call& c) {
  // Only the folder is stored, with nothing re-applied. It takes effect when the next icon file is
  // written.
  PLUGIN_TRY(folder, temp_dir_arg(c, "path"));
  PLUGIN_TRY(tray, tray_arg(c));
  std::lock_guard lock(c.state().m);
  tray->temp_dir = folder;
  return done();
}

Answer set_icon_as_template(Call& c) {
  PLUGIN_TRY(as_template, c.arg<bool>("asTemplate"));
  return change(c, [&](TrayIcon& t) -> Status {
    t.state.icon_as_template = as_template;
    return {};
  });
}

Answer set_icon_and_template(Call& c) {
  PLUGIN_TRY(icon, optional_resource<Image>(c, "icon", "an image"));
  PLUGIN_TRY(as_template, c.arg<bool>("asTemplate"));
  return change(c, [&](TrayIcon& t) -> Status {
    t.icon = icon;
    t.state.icon_as_template = as_template;
    return {};
  });
}

Answer set_menu_on_left_click(Call& c) {
  PLUGIN_TRY(on_left, c.arg<bool>("onLeft"));
  // The rid is checked so that an unknown or removed tray still fails. Nothing is stored, since
  // only true is ever accepted.
  PLUGIN_TRY(tray, tray_arg(c));
  return status_answer(left_click_choice(on_left));
}

// Each tray operation is registered to run on Exec::Main.
constexpr Operation kTrayOperations[] = {
    {"tray.create", Exec::Main, create},
    {"tray.find", Exec::Main, find},
    {"tray.remove", Exec::Main, remove},
    {"tray.set_icon", Exec::Main, set_icon},
    {"tray.set_menu", Exec::Main, set_menu},
    {"tray.set_tooltip", Exec::Main, set_tooltip},
    {"tray.set_title", Exec::Main, set_title},
    {"tray.set_visible", Exec::Main, set_visible},
    {"tray.set_temp_dir", Exec::Main, set_temp_dir},
    {"tray.set_icon_as_template", Exec::Main, set_icon_as_template},
    {"tray.set_icon_and_template", Exec::Main, set_icon_and_template},
    {"tray.set_menu_on_left_click", Exec::Main, set_menu_on_left_click},
};

}  // namespace

std::span<const Operation> tray_operations() { return kTrayOperations; }

}  // namespace selka::shell_plugins
