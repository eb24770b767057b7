/*
 * Holds the constant table of the tools agents may call. Each row has a name, the description
 * agents read, a function that builds its input schema, and the consent group. The rest are
 * lookups over that table. find_tool finds a row by its exact name. group_text gives the label of
 * a group. tool_list_entry and tool_list build the tool list agents receive, in table order and
 * with a freshly built schema for each entry.
 */
#include "mcp/tools.hpp"

#include "json/record.hpp"
#include "mcp/schemas.hpp"

namespace selka::mcp {

using enum ToolGroup;

// Constant-initialised: nothing runs for it at start-up.
constexpr std::array<ToolSpec, TOOL_COUNT> TOOLS = {{
    {"get_my_status",
     "The signed-in user's presence: status, substatus, location, do-not-disturb, and the one `availability` "
     "value the rest of it folds down to.",
     no_arguments, Read},
    {"get_current_user", "Who is signed in to Selka: name, extension, email and company.", no_arguments, Read},
    {"search_contacts", "Search the contact directory by name, company or number.", search_schema, Read},
    {"search_extensions", "Search colleagues by name or extension. Results carry live presence and call state.",
     search_schema, Read},
    {"get_call_history", "Recent calls, newest first, optionally filtered by direction, period or a search term.",
     call_history_schema, Read},
    {"get_absences", "The signed-in user's absences and leave balance for a period.", absences_schema, Read},
    {"list_active_calls",
     "Every call currently up, with the sessionId the call tools take. Use this before acting when more than one "
     "call may be live.",
     no_arguments, Read},
    {"set_status",
     "Change the user's presence, optionally with a substatus and the location they are working from. Returns the "
     "optimistic result: Selka flips local state before the server confirms.",
     set_status_schema, Presence},
    {"set_dnd",
     "Turn do-not-disturb on or off. Returns the optimistic result: Selka flips local state before the server "
     "confirms.",
     set_dnd_schema, Presence},
    {"create_contact", "Add a contact to the user's personal directory.", create_contact_schema, Presence},
    {"book_absence", "Request an absence for the signed-in user. Acts only on their own record.",
     book_absence_schema, Presence},
    {"place_call",
     "Place a call. Give either an exact number or a person to look up; an ambiguous person is refused with the "
     "candidates rather than guessed.",
     place_call_schema, Calling},
    {"answer_call", "Answer a ringing call. Without a sessionId this answers the first ringing call.",
     optional_session_schema, Calling},
    {"reject_call", "Reject a ringing call. Without a sessionId this rejects the first ringing call.",
     optional_session_schema, Calling},
    {"hangup_call", "Hang up. Without a sessionId this ends the only call; with two calls up it refuses rather "
                    "than guess.",
     optional_session_schema, Calling},
    {"hold_call", "Put a call on hold, or take it off hold.", hold_call_schema, Calling},
    {"toggle_mute", "Mute or unmute. Without a sessionId this toggles the active call.", optional_session_schema,
     Calling},
    {"send_dtmf", "Send DTMF tones into an established call.", send_dtmf_schema, Calling},
    {"transfer_call", "Transfer a call to another number or extension.", transfer_call_schema, Calling},
    {"merge_calls", "Merge two or more live calls into one conference.", merge_calls_schema, Calling},
    {"attended_transfer",
     "Complete a consulted transfer: hand the first call to the person on the second. Call them first with "
     "place_call, then pass both session ids.",
     attended_transfer_schema, Calling},
    {"set_forward",
     "Create a call forward, or enable and disable an existing one by forwardId. Forwarding answers to the same "
     "destination policy as dialling.",
     set_forward_schema, Calling},
    {"get_feature_flags", "Which Selka features this account has, so an agent does not offer a gated one.",
     no_arguments, Read},
    {"list_extensions", "The whole team with live presence, for when there is no search term to give.",
     list_extensions_schema, Read},
    {"get_work_time", "Today's timepoints and the compensatory balance from Quarlo.", no_arguments, Read},
    {"get_forwards", "Where your calls currently go, with the forwardId set_forward takes.", no_arguments, Read},
    {"get_calendar", "Microsoft Teams calendar events for a date range. Needs the Teams integration.",
     calendar_schema, Read},
    {"get_call_detail",
     "The transcript, summary, topic and sentiment behind one call. Takes the cdrId get_call_history returns. "
     "`recordingUrl` locates the audio but is not fetchable on its own \u2014 it needs the caller's KLOR bearer "
     "token, which never leaves the app.",
     call_detail_schema, Records},
    {"add_call_note", "Write a note onto a call record.", add_call_note_schema, Records},
    {"cancel_absence_request",
     "Withdraw one of your own absences. Call with no id to be shown yours and their ids.",
     cancel_absence_request_schema, Presence},
    {"request_timepoint",
     "Ask for a timepoint to be added to your own report. Selka has no live clock-in: this files a correction a "
     "validator still has to accept.",
     request_timepoint_schema, Presence},
    {"watch_availability", "Be told when a colleague becomes free, or stop watching them.",
     watch_availability_schema, Presence},
    {"update_contact",
     "Change a contact in your personal directory. Only the fields you pass change. Takes the contactId "
     "search_contacts returns.",
     update_contact_schema, Presence},
    {"delete_contact", "Delete a contact from your personal directory.", delete_contact_schema, Presence},
}};

// The four cases cover every enumerator of ToolGroup, so a valid group always returns here with
// its lower-case label.
std::string_view group_text(ToolGroup group) {
  switch (group) {
    case Read: return "read";
    case Presence: return "presence";
    case Calling: return "calling";
    case Records: return "records";
  }
  // Reached only by a value outside the four enumerators, for example one made by a cast; such a
  // value is labelled "read".
  return "read";
}

// A linear scan over the table that returns the first row whose name matches byte for byte.
// "place_call" gives its row, while "Place_Call" or "" gives nullptr, because the match is
// case-sensitive and no row has an empty name. The returned pointer points into the static table,
// so it stays valid for the whole program.
const ToolSpec* find_tool(std::string_view name) {
  // string_view equality compares the lengths before the bytes.
  for (const ToolSpec& tool : TOOLS)
    if (tool.name == name) return &tool;
  return nullptr;
}

// Because json::Sorted orders keys by byte value, the entry always reads description, inputSchema,
// name, whatever the order of assignment.
json::Sorted tool_list_entry(const ToolSpec& tool) {
  json::Sorted entry = json::Sorted::object();
  entry["name"] = std::string(tool.name);
  entry["description"] = std::string(tool.description);
  // The builder runs on every call, so each entry owns a new schema object. Changing one list's
  // schema never touches another list's.
  entry["inputSchema"] = tool.input_schema();
  return entry;
}

// Produces an array of TOOL_COUNT entries in table order, from get_my_status first to
// delete_contact last.
json::Sorted tool_list() {
  json::Sorted list = json::Sorted::array();
  // Each entry is built through tool_list_entry, so a tool in this list and a tool built alone
  // have the same form.
  for (const ToolSpec& tool : TOOLS) list.push_back(tool_list_entry(tool));
  return list;
}

}  // namespace selka::mcp
