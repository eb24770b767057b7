/*
 * Backs the three microphone-prompt commands with the call popup. Show stores a session in the
 * shared active-call sessions and shows the popup for it. Close and action dismiss that same
 * session by building its id again from the payload's identifier, and action then broadcasts the
 * user's choice. Show acts only while "main" is minimized or hidden and no other session is open.
 */
#include "windows/microphone_prompt.hpp"

#include "config/window_labels.hpp"
#include "windows/call_popup.hpp"
#include "windows/call_session.hpp"
#include "windows/main_window.hpp"
#include "windows/placement.hpp"
#include "windows/popups.hpp"

namespace selka::json {

// These key lists are how the command arguments are read and how the action event's payload is
// written; each key matches its member's name.
const std::vector<Field<windows::MicrophonePromptPayload>>& RecordSpec<windows::MicrophonePromptPayload>::fields() {
  using P = windows::MicrophonePromptPayload;
  static const std::vector<Field<P>> f = {field("identifier", &P::identifier), field("name", &P::name)};
  return f;
}

const std::vector<Field<windows::MicrophonePromptActionPayload>>&
RecordSpec<windows::MicrophonePromptActionPayload>::fields() {
  using P = windows::MicrophonePromptActionPayload;
  static const std::vector<Field<P>> f = {field("identifier", &P::identifier), field("choice", &P::choice)};
  return f;
}

const std::vector<Field<windows::MicrophonePromptClosePayload>>&
RecordSpec<windows::MicrophonePromptClosePayload>::fields() {
  using P = windows::MicrophonePromptClosePayload;
  static const std::vector<Field<P>> f = {field("identifier", &P::identifier)};
  return f;
}

}  // namespace selka::json

namespace selka::windows {

namespace {

constexpr std::string_view kPromptKind = "microphone-prompt";

// The session the call popup shows for a prompt. Its id is the one that close and action rebuild
// from the same identifier, so all three calls meet on one entry.
ShowCallPayload prompt_session(const MicrophonePromptPayload& p) {
  ShowCallPayload s;
  s.session_id = microphone_session_id(p.identifier);
  s.kind = std::string(kPromptKind);
  s.call_name = p.name;
  s.microphone_identifier = p.identifier;
  return s;
}

}  // namespace

// For example, identifier "usb-1" gives "microphone-usb-1", and close or action with "usb-1"
// dismiss that session.
std::string microphone_session_id(std::string_view identifier) { return "microphone-" + std::string(identifier); }

Result<bool> show_microphone_prompt(shell::ShellHandle app, MicrophonePromptPayload payload) {
  // This is false, not an error: the caller only learns that nothing was shown, and no session is
  // stored.
  if (!is_main_minimized_or_hidden(app)) return false;
  const ShowCallPayload session = prompt_session(payload);
  // Tested and stored in one hold: two prompts at once must not both pass
  // the test.
  if (!ACTIVE_CALL_SESSIONS.lock()->insert_if_empty(session)) return false;
  auto popup = ensure_popup_window(app, config::kCallPopupLabel);
  if (!popup) {
    // Left stored, it would block every later prompt and count as a call
    // for the rest of the run.
    ACTIVE_CALL_SESSIONS.lock()->remove(session.session_id);
    return std::unexpected(std::move(popup.error()));
  }
  broadcast_call_popup_data(app, session);
  // The popup is sized and placed for the prompt kind (360 x 158 logical) before it shows, so it
  // never appears at the 300 x 210 size it was created with.
  position_call_popup(app, *popup, kPromptKind);
  (void)popup->show();
  return true;
}

Status close_microphone_prompt(shell::ShellHandle app, MicrophonePromptClosePayload payload) {
  dismiss_call_popup_session(app, microphone_session_id(payload.identifier));
  return {};
}

Status microphone_prompt_action(shell::ShellHandle app, MicrophonePromptActionPayload payload) {
  // The session is dismissed first; then the choice goes out to every page as the action payload,
  // written as compact JSON.
  dismiss_call_popup_session(app, microphone_session_id(payload.identifier));
  (void)app.broadcast_event("microphone-prompt-action", json::write_compact(json::write_record(payload)));
  return {};
}

std::vector<commands::CommandDescriptor> microphone_prompt_commands() {
  using namespace commands;
  std::vector<CommandDescriptor> rows;
  rows.push_back(make_command("show_microphone_prompt", Mode::Async, show_microphone_prompt, Handle{},
                              Arg<MicrophonePromptPayload>{"payload"}));
  rows.push_back(make_command("close_microphone_prompt", Mode::Sync, close_microphone_prompt, Handle{},
                              Arg<MicrophonePromptClosePayload>{"payload"}));
  rows.push_back(make_command("microphone_prompt_action", Mode::Sync, microphone_prompt_action, Handle{},
                              Arg<MicrophonePromptActionPayload>{"payload"}));
  return rows;
}

}  // namespace selka::windows
