/*
 * Builds the concrete implementation for each system facility and hands it to that module's
 * installer, one call per facility. Nothing is kept here; the function must run before the
 * application starts so that these implementations, not the simulators, are in use.
 */
#include "app/system_facilities.hpp"

#include "platform/default_apps/default_apps.hpp"
#include "platform/microphone_permission/microphone_permission.hpp"
#include "platform/network_path/network_path.hpp"
#include "platform/search_index/search_index.hpp"
#include "platform/sleep_wake/sleep_wake.hpp"
#include "platform/sound_server/sound_server.hpp"

namespace selka::app {

void install_system_facilities() {
  platform::sound::install_sound_server(platform::sound::make_pulse_sound_server());
  platform::microphone::install_microphone_gate(platform::microphone::make_open_gate());
  platform::network::install_path_monitor(platform::network::make_rtnetlink_monitor());
  platform::power::install_sleep_wake_source(platform::power::make_logind_source());
  platform::default_apps::install_default_apps(platform::default_apps::make_gio_default_apps());
  platform::search_index::install_index(platform::search_index::make_desktop_index());
}

}  // namespace selka::app
