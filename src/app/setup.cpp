// The start-up hook, the run events and second starts.
#include <algorithm>

#include "app/command_line.hpp"
#include "app/entry_points.hpp"
#include "app/integrations.hpp"
#include "app/permission_check.hpp"
#include "config/configuration.hpp"
#include "environment/offline_check.hpp"
#include "environment/sso.hpp"
#include "app/tray_menu.hpp"
#include "app/update_check.hpp"
#include "call_kit/call_kit.hpp"
#include "dock_menu/dock_menu.hpp"
#include "config/window_labels.hpp"
#include "headset_hid/commands.hpp"
#include "headset_hid/suppression.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/state.hpp"
#include "network_path/network_path.hpp"
#include "notifications/notifications.hpp"
#include "power/power.hpp"
#include "services/services.hpp"
#include "spotlight/spotlight.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "windows/main_window.hpp"
#include "windows/main_window_geometry.hpp"
#include "windows/integrations.hpp"
#include "windows/popups.hpp"

namespace selka::app {

namespace {

// After "--" the flag is an argument like a link, not the login item's.
bool launched_by_autostart(const std::vector<std::string>& args) {
  const std::vector<std::string> options = options_part(args);
  return std::ranges::find(options, kLaunchedByAutostart) != options.end();
}

// The deep-link listener lives inside the shell core, so it must not own it.
void listen_for_deep_links(const shell::ShellHandle& app) {
  std::weak_ptr<shell::ShellCore> weak = app.core();
  app->on_deep_link([weak](std::string payload_json) {
    if (auto core = weak.lock()) environment::handle_deep_link_batch(shell::ShellHandle(std::move(core)), payload_json);
  });
}

void forward_launch_links(const shell::ShellHandle& app) {
  auto current = app->deep_link_launch();
  if (!current || !*current) return;
  for (const std::string& link : **current) environment::forward_sso_deep_link(app, link);
}

// A start at login stays in the background: no window, no Dock icon.
std::string_view choose_first_appearance(const shell::ShellHandle& app) {
  if (!launched_by_autostart(app->args())) {
    windows::show_main_window_impl(app);
    return kTrayVisible;
  }
  if (auto main = app.get_window(config::kMainWindowLabel)) (void)main->hide();
  (void)app->set_activation_policy(shell::ActivationPolicy::Accessory);
  return kTrayMinimized;
}

}  // namespace

void setup_application(shell::ShellHandle app) {
  // A write cut short by the end of its process (a kill, a crash, a power
  // cut) left its temporary file, maybe a copy of a token since replaced.
  if (auto folder = util::application_data_dir()) util::remove_temporary_leftovers(*folder);
  if (auto config = app.state().try_get<const config::CompiledConfiguration>())
    app.state().put<shell::AudioCapturePolicy>(audio_capture_policy(*config));
  listen_for_deep_links(app);
  forward_launch_links(app);
  // The call popups report through the system integrations; calls first.
  register_integrations(app);
  call_kit::init(app);
  services::init(app);
  notifications::init(app);
  spotlight::platform::clear_stale_index();
  dock_menu::init(app);
  // The devices and monitors come after the system integrations.
  power::add_observer(app, platform::sleep_wake::Announcement::WillSleep, "system-will-sleep");
  power::add_observer(app, platform::sleep_wake::Announcement::DidWake, "system-did-wake");
  network_path::init(app);
  headset_hid::init(app);
  app.state().put<mcp::McpState>();
  mcp::autostart(app);
  windows::restore_main_window_geometry(app);
  std::string_view tray_state = choose_first_appearance(app);
  app.state().put<TrayMenuState>(TrayMenuState{std::string(tray_state)});
  windows::prewarm_popup_windows(app);
  environment::spawn_offline_check(app);
  spawn_update_check(app);
}

namespace {

// The program brought forward as its user asked for it again: main shown
// with the regular policy (back in the taskbar), restored when minimized,
// and the tray menu told.
void reopen(const shell::ShellHandle& app, shell::ActionProof proof) {
  windows::present_main_window(app, std::move(proof));
  (void)app.broadcast_event("tray-set-menu", "\"visible\"");
}

}  // namespace

void handle_run_event(shell::ShellHandle app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::Reopen:
      reopen(app, {});
      break;
    case shell::RunEventKind::Exit:
      windows::persist_main_window_geometry(app);
      mcp::stop(app);
      // The mapping outlives the process: give the headset's keys back.
      if (auto ids = headset_hid::suppressed_device())
        headset_hid::set_event_system_suppression(ids->vendor_id, ids->product_id, {});
      break;
    default:
      break;
  }
}

// On Linux a desktop reopens a running program by starting it again (its
// launcher, `selka` in a terminal): a second start without a launcher
// action is the reopen. A launcher action is the Dock menu's item: that
// action instead.
bool handle_second_instance(shell::ShellHandle app, std::vector<std::string> args, std::string,
                            shell::ActionProof proof) {
  if (auto action = dock_menu::launcher_action(options_part(args))) {
    (void)app.run_on_main(
        [action = *action, proof = std::move(proof)]() mutable { dock_menu::perform(action, std::move(proof)); });
    return false;
  }
  reopen(app, std::move(proof));
  return true;
}

bool window_state_filter(std::string_view label) { return label == "status-popup"; }

}  // namespace selka::app
