/*
 * Gives ShowCallPayload its JSON field table and its text form, implements the session list's
 * edits over one vector, and defines the process-wide locked list. Each edit looks entries up by
 * session_id, and upsert reuses replace so that an id keeps its first place. Every read hands out
 * a clone, so callers can drop the lock before using what they got. The two free helpers hold the
 * lock only for their own call.
 */
#include "windows/call_session.hpp"

#include <algorithm>

namespace selka::json {

// The table is built once, as a function-local static. Its order sets the serialized key order and
// the element positions of the array form. The braced names are the lower-camel spellings of the
// keys.
const std::vector<Field<windows::ShowCallPayload>>& RecordSpec<windows::ShowCallPayload>::fields() {
  using P = windows::ShowCallPayload;
  static const std::vector<Field<P>> f = {
      field("session_id", &P::session_id, {"sessionId"}),
      field("kind", &P::kind),
      field("call_name", &P::call_name, {"callName"}),
      field("call_number", &P::call_number, {"callNumber"}),
      field("via_label", &P::via_label, {"viaLabel"}),
      field("start_timestamp", &P::start_timestamp, {"startTimestamp"}),
      field("direction", &P::direction),
      field("is_muted", &P::is_muted, {"isMuted"}),
      field("is_on_hold", &P::is_on_hold, {"isOnHold"}),
      field("is_reconnecting", &P::is_reconnecting, {"isReconnecting"}),
      field("inviter", &P::inviter),
      field("meeting_name", &P::meeting_name, {"meetingName"}),
      field("invite_message", &P::invite_message, {"inviteMessage"}),
      field("room_url", &P::room_url, {"roomUrl"}),
      field("message", &P::message),
      field("microphone_identifier", &P::microphone_identifier, {"microphoneIdentifier"}),
      field("should_auto_open", &P::should_auto_open, {"shouldAutoOpen"}),
  };
  return f;
}

}  // namespace selka::json

namespace selka::windows {

runtime::Poisonable<CallSessionList> ACTIVE_CALL_SESSIONS;

std::string ShowCallPayload::serialize() const { return json::write_compact(json::write_record(*this)); }

Result<ShowCallPayload> ShowCallPayload::deserialize(const json::Value& v) {
  // Collapsing is idempotent, so a value that already came as a map reads
  // the same.
  return json::read_record<ShowCallPayload>(v.is_object() ? json::collapse_keys(v) : v);
}

// Trying replace first keeps one entry per id. For example, with [a, b], upserting a gives [a',
// b], while upserting c gives [a, b, c].
void CallSessionList::upsert(const ShowCallPayload& payload) {
  if (!replace(payload)) entries_.push_back(payload.clone());
}

bool CallSessionList::replace(const ShowCallPayload& payload) {
  // A linear search over session_id that stops at the first match; the one-entry-per-id rule makes
  // that the only one.
  auto it = std::ranges::find(entries_, payload.session_id, &ShowCallPayload::session_id);
  if (it == entries_.end()) return false;
  *it = payload.clone();
  return true;
}

bool CallSessionList::insert_if_empty(const ShowCallPayload& payload) {
  if (!entries_.empty()) return false;
  entries_.push_back(payload.clone());
  return true;
}

void CallSessionList::remove(std::string_view session_id) {
  // Delegates to remove_if, whose erase_if drops every match and keeps the order of the rest.
  remove_if([session_id](const ShowCallPayload& p) { return p.session_id == session_id; });
}

std::size_t CallSessionList::remove_if(const std::function<bool(const ShowCallPayload&)>& pick) {
  return std::erase_if(entries_, pick);
}

std::optional<ShowCallPayload> CallSessionList::last() const {
  if (entries_.empty()) return std::nullopt;
  // A clone, so the caller keeps the session after the lock guard has gone.
  return entries_.back().clone();
}

void upsert_call_session(const ShowCallPayload& payload) {
  // The guard releases the lock when the function returns.
  auto sessions = ACTIVE_CALL_SESSIONS.lock();
  sessions->upsert(payload);
}

bool has_open_call_session() {
  auto sessions = ACTIVE_CALL_SESSIONS.lock();
  return !sessions->empty();
}

}  // namespace selka::windows
