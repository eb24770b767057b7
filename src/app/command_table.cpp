// Every page command the program answers. Each feature module describes its
// own commands; this list only gathers them.
#include "app/command_table.hpp"

#include "app/shell_commands.hpp"
#include "app_command/app_command.hpp"
#include "environment/sso.hpp"
#include "headset_hid/commands.hpp"
#include "app/support_update.hpp"
#include "app/tray_menu.hpp"
#include "app/update_check.hpp"
#include "audio_input_transport/transport.hpp"
#include "microphone_usage/commands.hpp"
#include "contacts/contacts.hpp"
#include "dial_handler/dial_handler.hpp"
#include "mcp/commands.hpp"
#include "notification_status/notification_status.hpp"
#include "notifications/notifications.hpp"
#include "os_calendars/calendars.hpp"
#include "spotlight/spotlight.hpp"
#include "system_settings/system_settings.hpp"
#include "call_activity/call_activity.hpp"
#include "windows/call_actions.hpp"
#include "windows/call_popup.hpp"
#include "windows/main_window.hpp"
#include "windows/microphone_prompt.hpp"
#include "windows/popups.hpp"
#include "windows/status_popup.hpp"

namespace selka::app {

namespace {

// Joins every module's descriptor list into one vector, in the order the lists are written here.
std::vector<commands::CommandDescriptor> gather() {
  std::vector<commands::CommandDescriptor> all;
  // The initializer list holds its vectors as const, so `auto rows` takes a copy of each list, and
  // the rows are moved out of that copy.
  for (auto rows : {shell_commands(), tray_menu_commands(), environment::sso_commands(), support_update_commands(),
                    update_commands(), windows::main_window_commands(), windows::popup_commands(),
                    windows::status_popup_commands(), windows::call_popup_commands(), windows::call_action_commands(),
                    windows::microphone_prompt_commands(), mcp::commands(), headset_hid::headset_commands(),
                    microphone_usage::commands(), audio_input_transport::commands(), app_command::commands(),
                    os_calendars::commands(), contacts::commands(), system_settings::commands(),
                    call_activity::commands(), notifications::commands(), notification_status::commands(),
                    dial_handler::commands(),
                    spotlight::commands()})
    for (auto& row : rows) all.push_back(std::move(row));
  return all;
}

}  // namespace

const std::vector<commands::CommandDescriptor>& command_table() {
  // The table is built on the first call only; C++ initializes a function-local static once, even
  // when first calls race. Later calls return the same vector, so a reference taken from it stays
  // valid for the rest of the program.
  static const std::vector<commands::CommandDescriptor> table = gather();
  return table;
}

bool dispatch_command(shell::CommandCall call) {
  // The index is built from the table on the first dispatch, not at start-up. If building it
  // throws, that dispatch throws and the next call tries again, as the static-local rule requires.
  static const commands::CommandIndex index(command_table());
  return index.dispatch(std::move(call));
}

}  // namespace selka::app
