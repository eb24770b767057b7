/*
 * Registers one synchronous command that answers with the text of the TrayMenuState registered
 * under the name "TrayMenuState".
 */
#include "app/tray_menu.hpp"

namespace selka::app {

std::vector<commands::CommandDescriptor> tray_menu_commands() {
  using namespace commands;
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(make_command(
      "get_initial_tray_menu_state", Mode::Sync,
      [](std::shared_ptr<TrayMenuState> state) { return state->value; }, State<TrayMenuState>{"TrayMenuState"}));
  return rows;
}

}  // namespace selka::app
