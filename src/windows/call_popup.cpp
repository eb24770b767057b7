/*
 * Keeps the call popup window in step with the shared ACTIVE_CALL_SESSIONS list, whose last entry
 * is the session the popup displays. show_call_window inserts or updates a session, reports it,
 * creates the popup, broadcasts its data and positions it, but shows the window only while the
 * main window is out of sight. Chat messages go to their own popup instead. Updates, dismissals
 * and idle retirement change the list first and then rebroadcast, reposition or hide the popup.
 * Lock scopes are kept short so no broadcast or window call runs while the list is held.
 */
#include "windows/call_popup.hpp"

#include "config/window_labels.hpp"
#include "windows/chat_popup.hpp"
#include "windows/integrations.hpp"
#include "windows/main_window.hpp"
#include "windows/placement.hpp"
#include "windows/popups.hpp"
#include "windows/window_events.hpp"

namespace selka::windows {

namespace {

// Returns a copy, so the lock is released before the caller broadcasts or moves windows.
std::optional<ShowCallPayload> last_session() { return ACTIVE_CALL_SESSIONS.lock()->last(); }

// The popup follows the list's new last session, or hides when there is
// none; its visibility is otherwise left as it is.
void follow_last_session(const shell::ShellHandle& app, const shell::ShellWindow& popup) {
  if (auto last = last_session()) {
    broadcast_call_popup_data(app, *last);
    position_call_popup(app, popup, last->kind);
  } else {
    (void)popup.hide();
  }
}

bool is_kept_when_idle(const ShowCallPayload& p) {
  // These three kinds survive retire_call_popup_sessions_when_idle; every other kind is removed.
  return p.kind == "chat-message" || p.kind == "conference-invite" || p.kind == "microphone-prompt";
}

}  // namespace

void broadcast_call_popup_data(const shell::ShellHandle& app, const ShowCallPayload& payload) {
  (void)app.broadcast_event("call-popup-data", payload.serialize());
}

Status update_call_popup_state(shell::ShellHandle app, ShowCallPayload payload) {
  // When replace reports false, nothing is broadcast and the command still succeeds.
  if (!ACTIVE_CALL_SESSIONS.lock()->replace(payload)) return {};
  if (!app.get_window(config::kCallPopupLabel)) return {};
  bool is_last = false;
  {
    auto sessions = ACTIVE_CALL_SESSIONS.lock();
    // Only an update to the displayed (last) session is broadcast; updates to older sessions
    // change the list silently.
    is_last = !sessions->empty() && sessions->entries().back().session_id == payload.session_id;
  }
  if (is_last) broadcast_call_popup_data(app, payload);
  return {};
}

void dismiss_call_popup_session(shell::ShellHandle app, std::string_view session_id) {
  // The list changes even when no popup window exists.
  ACTIVE_CALL_SESSIONS.lock()->remove(session_id);
  auto popup = app.get_window(config::kCallPopupLabel);
  if (!popup) return;
  follow_last_session(app, *popup);
}

void retire_call_popup_sessions_when_idle(shell::ShellHandle app) {
  std::size_t removed = 0;
  {
    auto sessions = ACTIVE_CALL_SESSIONS.lock();
    removed = sessions->remove_if([](const ShowCallPayload& p) { return !is_kept_when_idle(p); });
  }
  // With nothing removed, the popup's content and visibility stay untouched.
  if (removed == 0) return;
  auto popup = app.get_window(config::kCallPopupLabel);
  if (!popup) return;
  follow_last_session(app, *popup);
}

void show_all_call_windows_impl(shell::ShellHandle app) {
  auto last = last_session();
  // Does nothing when the list is empty or the last session has should_auto_open equal to false.
  if (!last || last->should_auto_open == false) return;
  auto popup = app.get_window(config::kCallPopupLabel);
  if (!popup) return;
  broadcast_call_popup_data(app, *last);
  position_call_popup(app, *popup, last->kind);
  (void)popup->show();
  (void)popup->set_focus();
}

void hide_all_call_windows_impl(shell::ShellHandle app) {
  // Hides every window whose label is_call_window accepts, not only the call popup.
  for (const auto& label : app->window_labels())
    if (is_call_window(label))
      if (auto window = app.get_window(label)) (void)window->hide();
}

std::optional<ShowCallPayload> get_current_call_popup_state() { return last_session(); }

Status show_call_window(shell::ShellHandle app, ShowCallPayload payload) {
  // Read before any window is shown, so the popup cannot change the answer.
  const bool main_out_of_sight = is_main_minimized_or_hidden(app);
  // A chat message never enters the session list or the hooks here.
  if (payload.kind == "chat-message") return show_chat_message_popup(app, std::move(payload), main_out_of_sight);
  // The session is stored and reported before the window is made, so if ensure_popup_window fails
  // the session stays listed and the error is returned.
  upsert_call_session(payload);
  integration_hooks(app)->report_call(app, payload);
  auto popup = ensure_popup_window(app, config::kCallPopupLabel);
  if (!popup) return std::unexpected(std::move(popup.error()));
  broadcast_call_popup_data(app, payload);
  position_call_popup(app, *popup, payload.kind);
  // Otherwise the popup's data and position are refreshed while it stays hidden or visible as it
  // was.
  if (main_out_of_sight && payload.should_auto_open != false) {
    (void)popup->show();
    (void)popup->set_focus();
  }
  return {};
}

std::vector<commands::CommandDescriptor> call_popup_commands() {
  using namespace commands;
  std::vector<CommandDescriptor> rows;
  // The two payload commands are Async and the rest are Sync; get_current_call_popup_state takes
  // no handle.
  rows.push_back(make_command("show_call_window", Mode::Async, show_call_window, Handle{},
                              Arg<ShowCallPayload>{"payload"}));
  rows.push_back(make_command("update_call_popup_state", Mode::Async, update_call_popup_state, Handle{},
                              Arg<ShowCallPayload>{"payload"}));
  rows.push_back(make_command("show_all_call_windows", Mode::Sync, show_all_call_windows_impl, Handle{}));
  rows.push_back(make_command("hide_all_call_windows", Mode::Sync, hide_all_call_windows_impl, Handle{}));
  rows.push_back(make_command("get_current_call_popup_state", Mode::Sync, get_current_call_popup_state));
  return rows;
}

}  // namespace selka::windows
