// Key combinations as pages and the program write them ("CmdOrCtrl+Shift+K"):
// the one reading of them, for menu accelerators on every backend and for
// global shortcuts.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace selka::shell {

struct Accelerator {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;  // "K", "5", "F5", "Space", "Comma", ...
  bool has_modifier() const { return control || alt || shift || super; }
  bool function_key() const { return key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9'; }
  // One form for every spelling: "Control+Alt+Shift+Super+K" order.
  std::string normalized() const;
};

// Modifiers joined by "+" before one key. Cmd, Command, CmdOrCtrl,
// CommandOrControl, Ctrl and Control all mean the Control key here; Alt and
// Option the Alt key; Super and Meta the Super key.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace selka::shell
