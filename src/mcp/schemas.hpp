// Input-schema builders of the tool catalogue. Each returns a new JSON
// Schema object; the catalogue row holds the builder.
#pragma once

#include "json/value.hpp"

namespace selka::mcp {

// Read and records tools.
json::Sorted no_arguments();
json::Sorted search_schema();
json::Sorted call_history_schema();
json::Sorted absences_schema();
json::Sorted list_extensions_schema();
json::Sorted calendar_schema();
json::Sorted call_detail_schema();
json::Sorted add_call_note_schema();

// Presence tools: one builder each.
json::Sorted set_status_schema();
json::Sorted set_dnd_schema();
json::Sorted create_contact_schema();
json::Sorted book_absence_schema();
json::Sorted cancel_absence_request_schema();
json::Sorted request_timepoint_schema();
json::Sorted watch_availability_schema();
json::Sorted update_contact_schema();
json::Sorted delete_contact_schema();

// Calling tools: answer_call, reject_call, hangup_call and toggle_mute share
// optional_session_schema; the others have one each.
json::Sorted place_call_schema();
json::Sorted optional_session_schema();
json::Sorted hold_call_schema();
json::Sorted send_dtmf_schema();
json::Sorted transfer_call_schema();
json::Sorted merge_calls_schema();
json::Sorted attended_transfer_schema();
json::Sorted set_forward_schema();

}  // namespace selka::mcp
