// The shell's own menu items, the same on every backend: the default
// application menu bar, the predefined items a page may put into its menus,
// and the ids by which the shell knows them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace selka::shell {

// Items the shell carries out itself have ids "predefined:<name>"; they
// never reach the program's menu handler.
inline constexpr std::string_view kPredefinedPrefix = "predefined:";

// The default menu bar: the application submenu titled with the product name
// (About, Hide, Quit), Edit (Undo, Redo, Cut, Copy, Paste, Select All) and
// Window (Minimize, Close Window).
Menu default_menu(std::string_view product_name);

// A predefined item by name ("about", "hide", "quit", "undo", "redo", "cut",
// "copy", "paste", "select-all", "minimize", "close-window"), titled `text`
// when it is not empty. Nothing for a name the shell does not carry out.
std::optional<MenuItem> predefined_item(std::string_view name, std::string_view product_name,
                                        std::string_view text = {});

// The name of a predefined item's id, nothing for any other id.
std::optional<std::string_view> predefined_name(std::string_view id);

// Every accelerator in the menu reads (shell/accelerator.hpp); the first
// that does not is the error.
Status check_accelerators(const Menu& menu);

}  // namespace selka::shell
