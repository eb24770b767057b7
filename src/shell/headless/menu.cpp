/*
 * Builds the default application menu and acts on menu activations. Each predefined item's id is
 * kPredefinedPrefix followed by a short name, and activate_menu strips that same prefix to tell
 * shell items from the program's. Ids without the prefix go to def_.on_menu_event. Prefixed names
 * are handled against a snapshot of the window list and the first focused window in it.
 */
#include <algorithm>

#include "shell/headless/core.hpp"
#include "shell/headless/window.hpp"

namespace selka::shell::headless {

namespace {

// The id is kPredefinedPrefix plus name; for name "quit" activate_menu strips the prefix back to
// "quit" and matches it.
MenuItem item(std::string_view name, std::string title, std::string accelerator = {}) {
  MenuItem i;
  i.id = std::string(kPredefinedPrefix) + std::string(name);
  i.title = std::move(title);
  i.accelerator = std::move(accelerator);
  return i;
}

// A separator carries no id or title, only the flag.
MenuItem separator() {
  MenuItem i;
  i.separator = true;
  return i;
}

// A submenu gets a title and children but no id.
MenuItem submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem i;
  i.title = std::move(title);
  i.is_submenu = true;
  i.submenu = std::move(items);
  return i;
}

}  // namespace

// Three submenus in this order: one titled with product_name, then Edit, then Window.
Menu default_menu(const std::string& product_name) {
  return {
      submenu(product_name,
              {item("about", "About " + product_name), separator(), item("services", "Services"), separator(),
               item("hide", "Hide " + product_name, "CmdOrCtrl+H"), item("hide-others", "Hide Others", "CmdOrCtrl+Alt+H"),
               separator(), item("quit", "Quit " + product_name, "CmdOrCtrl+Q")}),
      submenu("Edit", {item("undo", "Undo", "CmdOrCtrl+Z"), item("redo", "Redo", "CmdOrCtrl+Shift+Z"), separator(),
                       item("cut", "Cut", "CmdOrCtrl+X"), item("copy", "Copy", "CmdOrCtrl+C"),
                       item("paste", "Paste", "CmdOrCtrl+V"), item("select-all", "Select All", "CmdOrCtrl+A")}),
      submenu("Window", {item("minimize", "Minimize", "CmdOrCtrl+M"), item("close-window", "Close Window", "CmdOrCtrl+W")}),
  };
}

// Main thread. Predefined items act inside the shell (the edit items act on
// a page's selection, which a headless page does not have); every other id,
// from the application menu or from a menu a page made, goes to the program.
void HeadlessCore::activate_menu(const std::string& id) {
  // Without on_menu_event, a non-predefined id is dropped.
  if (!id.starts_with(kPredefinedPrefix)) {
    if (def_.on_menu_event) def_.on_menu_event(ShellHandle(shared_from_this()), id);
    return;
  }
  std::string_view name = std::string_view(id).substr(kPredefinedPrefix.size());
  // The windows are copied under windows_m_ so the branches below run without holding it.
  std::vector<std::shared_ptr<HeadlessWindow>> all;
  {
    std::lock_guard lock(windows_m_);
    all = windows_;
  }
  // When no window is focused this is all.end(), and then minimize and close-window do nothing.
  auto focused = std::find_if(all.begin(), all.end(), [](const auto& w) { return w->state().focused; });
  // Names with no branch here, such as "about", "services", "hide-others" and every Edit item,
  // fall through and do nothing.
  if (name == "quit") {
    exit(0);
  } else if (name == "hide") {
    // Every window is hidden and unfocused; minimized flags are left as they are.
    for (auto& w : all) {
      w->state().visible = false;
      unfocus_window(*w);
    }
  } else if (name == "minimize" && focused != all.end()) {
    (*focused)->state().minimized = true;
    unfocus_window(**focused);
  } else if (name == "close-window" && focused != all.end()) {
    request_close(*focused);
  }
}

}  // namespace selka::shell::headless
