// Every page command the program answers. Each feature module describes its
// own commands; this list only gathers them.
#include "app/command_table.hpp"

#include "app/shell_commands.hpp"
#include "environment/sso.hpp"
#include "app/support_update.hpp"
#include "app/tray_menu.hpp"
#include "app/update_check.hpp"
#include "contacts/contacts.hpp"
#include "mcp/commands.hpp"
#include "os_calendars/calendars.hpp"
#include "system_settings/system_settings.hpp"
#include "windows/main_window.hpp"

namespace selka::app {

namespace {

std::vector<commands::CommandDescriptor> gather() {
  std::vector<commands::CommandDescriptor> all;
  for (auto rows : {shell_commands(), tray_menu_commands(), environment::sso_commands(), support_update_commands(),
                    update_commands(), windows::main_window_commands(), mcp::commands(),
                    os_calendars::commands(), contacts::commands(), system_settings::commands()})
    for (auto& row : rows) all.push_back(std::move(row));
  return all;
}

}  // namespace

const std::vector<commands::CommandDescriptor>& command_table() {
  static const std::vector<commands::CommandDescriptor> table = gather();
  return table;
}

bool dispatch_command(shell::CommandCall call) {
  static const commands::CommandIndex index(command_table());
  return index.dispatch(std::move(call));
}

}  // namespace selka::app
