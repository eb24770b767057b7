// Puts the page's call sessions into the system's call handling and brings
// the system's answers and hang-ups back to the page as "call-action".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sync.hpp"
#include "shell/shell.hpp"
#include "windows/call_session.hpp"

namespace selka::call_kit {

// (session id, UUID text) pairs; a session id has at most one pair.
extern runtime::Poisonable<std::vector<std::pair<std::string, std::string>>> SESSION_UUIDS;
// UUIDs of incoming calls that the page answered itself.
extern runtime::Poisonable<std::vector<std::string>> LOCALLY_ANSWERED_UUIDS;

// Main thread, once at start-up: keeps the handle for events and, when the
// program is bundled and the system has a call provider, takes that provider.
void init(shell::ShellHandle app);

// Forgets the handle, the provider and both lists, so a new application in
// the same process starts as the first did.
void reset();

// From show_call_window's worker: posts the report of a copy to the main
// thread.
void report_call(shell::ShellHandle app, const windows::ShowCallPayload& payload);
// The main-thread part: the report chosen by the session's kind.
void report_on_main(const windows::ShowCallPayload& payload);
// close_call_window: the session's call, if it was reported, has ended.
void report_call_ended(shell::ShellHandle app, const std::string& session_id);

std::optional<std::string> uuid_for_session(const std::string& session_id);
void store_pair(const std::string& session_id, const std::string& uuid);
std::optional<std::string> remove_session(const std::string& session_id);
void mark_locally_answered(const std::string& uuid);
void emit_call_action(const std::string& action, const std::string& uuid);
void emit_audio_session_state(const std::string& state, const std::optional<std::string>& detail);

// A user activity handed to the program to continue: a start-call intent
// from the system's call history, or an opened search item.
struct UserActivity {
  std::string activity_type;
  // The intent's contacts' handle values, first first; an absent handle is
  // nothing. No intent at all: nothing.
  std::optional<std::vector<std::optional<std::string>>> start_call_contacts;
  // The search item's identifier, when the user info holds a text.
  std::optional<std::string> search_identifier;
  // What the desktop handed over to prove that the user asked for it (the
  // search's time of the choice): main comes forward with it.
  shell::ActionProof proof{};
};

inline constexpr std::string_view START_CALL_ACTIVITY = "INStartCallIntent";
inline constexpr std::string_view SEARCH_ITEM_ACTIVITY = "com.apple.corespotlightitem";

// What handled activities before; false when there was none.
using ActivityHandler = std::function<bool(const UserActivity*)>;
// Keeps the first handler given.
void set_previous_activity_handler(ActivityHandler previous);

// True when the activity was handled here; else the previous handler's answer.
bool continue_user_activity(const UserActivity* activity);

}  // namespace selka::call_kit
