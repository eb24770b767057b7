// One popup session (a call, a chat message, a conference invite or a
// microphone prompt) and the process-wide list of the open ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "runtime/sync.hpp"

namespace selka::windows {

// The record the pages and the native side exchange for the call popup.
// Optional fields are absent or hold a value; what absence means is decided
// where a field is used (an absent should_auto_open counts as true there).
struct ShowCallPayload {
  std::string session_id;
  std::string kind;
  std::optional<std::string> call_name;
  std::optional<std::string> call_number;
  std::optional<std::string> via_label;
  std::optional<std::uint64_t> start_timestamp;
  std::optional<std::string> direction;
  std::optional<bool> is_muted;
  std::optional<bool> is_on_hold;
  std::optional<bool> is_reconnecting;
  std::optional<std::string> inviter;
  std::optional<std::string> meeting_name;
  std::optional<std::string> invite_message;
  std::optional<std::string> room_url;
  std::optional<std::string> message;
  std::optional<std::string> microphone_identifier;
  std::optional<bool> should_auto_open;

  // Compact JSON, all 17 keys in field order, absent values as null.
  std::string serialize() const;
  // The object form (snake_case or lower-camel-case keys, taken in byte
  // order of the keys as the page's argument maps hold them) or the array
  // form of 17 elements; the reader's error text otherwise.
  static Result<ShowCallPayload> deserialize(const json::Value& v);
  ShowCallPayload clone() const { return *this; }

  bool operator==(const ShowCallPayload&) const = default;
};

// The sessions that are open, in the order their ids were first stored. At
// most one entry per session id (compared byte for byte).
class CallSessionList {
 public:
  // Replaces the entry with the payload's id at its place, or appends.
  void upsert(const ShowCallPayload& payload);
  // Replaces the entry with the payload's id at its place; false (and no
  // change) when no entry has that id.
  bool replace(const ShowCallPayload& payload);
  // Stores a copy only when no session is open, in the same hold of the lock
  // as the test; false (and no change) otherwise.
  bool insert_if_empty(const ShowCallPayload& payload);
  // Removes every entry with the id, keeping the others' order.
  void remove(std::string_view session_id);
  // Removes every entry the predicate picks; answers how many went.
  std::size_t remove_if(const std::function<bool(const ShowCallPayload&)>& pick);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // A copy of the last entry: the session the call popup is meant to show.
  std::optional<ShowCallPayload> last() const;
  const std::vector<ShowCallPayload>& entries() const { return entries_; }

 private:
  std::vector<ShowCallPayload> entries_;
};

// The open sessions of this process. Any entry, of whatever kind, counts as
// a call in progress. Hold the lock only for list work: copy out what a
// window, an event or another lock needs and release it first. The only lock
// ever taken while holding it is the prepared-update lock.
extern runtime::Poisonable<CallSessionList> ACTIVE_CALL_SESSIONS;

// Stores a copy of the payload: replaced in place, or appended.
void upsert_call_session(const ShowCallPayload& payload);

// Whether any session is open. A poisoned list is read as it is.
bool has_open_call_session();

}  // namespace selka::windows

namespace selka::json {

template <>
struct RecordSpec<windows::ShowCallPayload> {
  static constexpr std::string_view name = "ShowCallPayload";
  static const std::vector<Field<windows::ShowCallPayload>>& fields();
};

// Page arguments reach this record as maps: keys in byte order, a key written
// twice holding its last value.
template <>
struct Decoder<windows::ShowCallPayload> {
  static std::string expected() { return "struct ShowCallPayload"; }
  static Result<windows::ShowCallPayload> decode(const Value& v) { return windows::ShowCallPayload::deserialize(v); }
};

}  // namespace selka::json
