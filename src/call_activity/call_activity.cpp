/*
 * Holds the idle inhibition for a running call in ACTIVITY_TOKEN and exposes set_call_activity as
 * a synchronous command.
 */
#include "platform/facilities.hpp"
#include "call_activity/call_activity.hpp"

#include "windows/call_popup.hpp"
#include "windows/main_window.hpp"

namespace selka::call_activity {

std::unique_ptr<platform::idle_inhibit::Inhibition> ACTIVITY_TOKEN;

namespace {

void begin_activity() {
  // Only one inhibition is held, so repeated activations keep the first one.
  if (ACTIVITY_TOKEN) return;
  ACTIVITY_TOKEN = platform::facilities()->idle_inhibitor->inhibit(std::string(REASON));
}

void end_activity() { ACTIVITY_TOKEN.reset(); }

}  // namespace

Status set_call_activity(shell::ShellHandle app, bool active) {
  if (active) return app.run_on_main(begin_activity);
  // Call popup sessions are retired on the calling thread before the main-thread step that drops
  // the inhibition and ends stealth capture is posted.
  windows::retire_call_popup_sessions_when_idle(app);
  return app.run_on_main([app] {
    end_activity();
    windows::end_stealth_capture_when_idle(app);
  });
}

std::vector<commands::CommandDescriptor> commands() {
  return {commands::make_command("set_call_activity", commands::Mode::Sync, set_call_activity, commands::Handle{},
                                 commands::Arg<bool>{"active"})};
}

}  // namespace selka::call_activity
