#include "windows/chat_popup.hpp"

#include <chrono>

#include "config/window_labels.hpp"
#include "runtime/runtime.hpp"
#include "windows/call_popup.hpp"
#include "windows/placement.hpp"
#include "windows/popups.hpp"

namespace selka::windows {

namespace {

constexpr runtime::Duration kShownFor = std::chrono::seconds(5);

// The dismissal waits on the runtime clock and holds the application only
// weakly: an application that has gone meanwhile is left alone.
void dismiss_later(const shell::ShellHandle& app, std::string session_id) {
  std::weak_ptr<shell::ShellCore> weak = app.core();
  runtime::clock().call_after(kShownFor, [weak, id = std::move(session_id)] {
    auto core = weak.lock();
    if (!core) return;
    (void)core->run_on_main([weak, id] {
      if (auto core = weak.lock()) dismiss_call_popup_session(shell::ShellHandle(std::move(core)), id);
    });
  });
}

}  // namespace

Status show_chat_message_popup(shell::ShellHandle app, ShowCallPayload payload, bool main_out_of_sight) {
  if (!main_out_of_sight) return {};
  // Tested and stored in one hold: a call arriving at the same moment must
  // not end up covered by the chat, nor two chats stored.
  if (!ACTIVE_CALL_SESSIONS.lock()->insert_if_empty(payload)) return {};
  auto popup = ensure_popup_window(app, config::kCallPopupLabel);
  if (!popup) {
    // Left stored, it would count as a call for the rest of the run: nothing
    // else would ever remove it.
    ACTIVE_CALL_SESSIONS.lock()->remove(payload.session_id);
    return std::unexpected(std::move(popup.error()));
  }
  broadcast_call_popup_data(app, payload);
  position_call_popup(app, *popup, payload.kind);
  (void)popup->show();
  dismiss_later(app, payload.session_id);
  return {};
}

}  // namespace selka::windows
