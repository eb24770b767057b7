/*
 * Registers the two synchronous commands a page uses to report what happened to a call popup
 * session. call_action closes the session in the shared popup list when its word is a dismissing
 * one, then rebroadcasts the payload unchanged as a "call-action" event. close_call_window reports
 * the call's end through the integration hooks, closes the session and ends stealth capture when
 * idle. The RecordSpec field lists give both payloads their JSON shape.
 */
#include "windows/call_actions.hpp"

#include <array>

#include "util/ascii.hpp"
#include "windows/call_popup.hpp"
#include "windows/integrations.hpp"
#include "windows/main_window.hpp"

namespace selka::json {

const std::vector<Field<windows::CallActionPayload>>& RecordSpec<windows::CallActionPayload>::fields() {
  using P = windows::CallActionPayload;
  // Built once on the first call; the reference stays valid for the rest of the program.
  static const std::vector<Field<P>> f = {
      field("session_id", &P::session_id, {"sessionId"}),
      field("action", &P::action),
      field("comment", &P::comment),
  };
  return f;
}

const std::vector<Field<windows::CloseCallWindowPayload>>& RecordSpec<windows::CloseCallWindowPayload>::fields() {
  using P = windows::CloseCallWindowPayload;
  static const std::vector<Field<P>> f = {field("session_id", &P::session_id, {"sessionId"})};
  return f;
}

}  // namespace selka::json

namespace selka::windows {

bool is_dismissing_action(std::string_view action) {
  // Comparison is per word with ASCII case folding only: "Hangup" and "OPEN-CHAT" match, but "hang
  // up" and "join " do not.
  static constexpr std::array<std::string_view, 8> kDismissing{"join",   "cancel", "hangup",  "ignore",
                                                                "reject", "refuse", "dismiss", "open-chat"};
  for (auto word : kDismissing)
    if (util::iequals_ascii(action, word)) return true;
  return false;
}

Status call_action(shell::ShellHandle app, CallActionPayload payload) {
  // The session is removed before the broadcast. The event goes out for every action, dismissing
  // or not, and a failed broadcast still returns success.
  if (is_dismissing_action(payload.action)) dismiss_call_popup_session(app, payload.session_id);
  (void)app.broadcast_event("call-action", json::write_compact(json::write_record(payload)));
  return {};
}

Status close_call_window(shell::ShellHandle app, CloseCallWindowPayload payload) {
  auto hooks = integration_hooks(app);
  // Handed to the main thread, where this command runs: they run at once.
  (void)app.run_on_main([app, hooks, id = payload.session_id] { hooks->report_call_ended(app, id); });
  // The second hook runs only in a bundled build.
  if (hooks->is_bundled())
    (void)app.run_on_main([app, hooks, id = payload.session_id] { hooks->remove_delivered(app, id); });
  dismiss_call_popup_session(app, payload.session_id);
  // Runs after the session is dismissed, so it sees the list without this call.
  end_stealth_capture_when_idle(app);
  return {};
}

std::vector<commands::CommandDescriptor> call_action_commands() {
  using namespace commands;
  std::vector<CommandDescriptor> rows;
  // Handle{} passes the shell handle, and the payload comes from the argument named "payload".
  rows.push_back(make_command("call_action", Mode::Sync, call_action, Handle{}, Arg<CallActionPayload>{"payload"}));
  rows.push_back(
      make_command("close_call_window", Mode::Sync, close_call_window, Handle{}, Arg<CloseCallWindowPayload>{"payload"}));
  return rows;
}

}  // namespace selka::windows
