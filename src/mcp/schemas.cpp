/*
 * Builds each tool's input schema from small helpers: `property` puts a type on a rules object,
 * `text`, `flag`, `integer_range` and `text_list` are its common kinds, and `object_schema` wraps
 * named properties into an object schema that rejects unknown keys. Every public builder makes a
 * new value on each call, so callers may change what they get without touching another tool's
 * schema.
 */
#include "mcp/schemas.hpp"
#include "json/record.hpp"

#include <string>
#include <utility>
#include <vector>

namespace selka::mcp {

namespace {

using J = json::Sorted;
using Properties = std::vector<std::pair<std::string, J>>;

// A property schema: its rules plus "type". Keys sort themselves on writing.
J property(std::string_view type, J rules = J::object()) {
  // "type" is written after the rules, so a "type" given in `rules` is overwritten: text({{"type",
  // "x"}}) still yields "string".
  rules["type"] = std::string(type);
  return rules;
}
J text(J rules = J::object()) { return property("string", std::move(rules)); }
J flag(J rules = J::object()) { return property("boolean", std::move(rules)); }
J non_empty_text() { return text({{"minLength", 1}}); }
J described_text(std::string_view description) { return text({{"description", std::string(description)}}); }
// The item schema is the caller's choice: merge_calls passes non_empty_text with min_items 2,
// while the contact tools pass plain text with 1.
J text_list(J item, int min_items) {
  J rules = J::object();
  rules["items"] = std::move(item);
  rules["minItems"] = min_items;
  return property("array", std::move(rules));
}

// "required" only when something is required, never an empty array.
J object_schema(Properties properties, std::vector<std::string> required = {}) {
  J s = J::object();
  s["type"] = "object";
  s["additionalProperties"] = false;
  s["properties"] = J::object();
  // Assigning by name means a property listed twice keeps only the schema given last.
  for (auto& [name, p] : properties) s["properties"][name] = std::move(p);
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// integer_range(1, 50, 5) gives {"default": 5, "maximum": 50, "minimum": 1, "type": "integer"}.
J integer_range(int minimum, int maximum, int fallback) {
  return property("integer", {{"minimum", minimum}, {"maximum", maximum}, {"default", fallback}});
}

// Shared by both dates of book_absence; calendar_schema writes its own longer texts that also name
// the default.
const char* const ISO_DATE = "ISO date, YYYY-MM-DD.";

}  // namespace

// ---- read and records tools -------------------------------------------------

J no_arguments() { return object_schema({}); }

// A query of at least one character is required; limit may be left out, and the default is then 5.
J search_schema() {
  return object_schema({{"query", non_empty_text()}, {"limit", integer_range(1, 50, 5)}}, {"query"});
}

J call_history_schema() {
  // Nothing is required here, and direction accepts only the three listed values.
  return object_schema({
      {"query", text()},
      {"direction", text({{"enum", {"in", "out", "missed"}}})},
      {"period", described_text("A natural period such as today, this week, or last month.")},
      {"limit", integer_range(1, 100, 20)},
  });
}

J absences_schema() { return object_schema({{"period", text()}}); }

J list_extensions_schema() { return object_schema({{"limit", integer_range(1, 200, 50)}}); }

J calendar_schema() {
  return object_schema({
      {"from", described_text("ISO date, YYYY-MM-DD. Defaults to today.")},
      {"to", described_text("ISO date, YYYY-MM-DD. Defaults to from.")},
  });
}

J call_detail_schema() { return object_schema({{"cdrId", non_empty_text()}}, {"cdrId"}); }

J add_call_note_schema() {
  // Both fields are required: a note of 1 to 4000 characters attached to a non-empty cdrId.
  return object_schema({{"cdrId", non_empty_text()}, {"note", text({{"minLength", 1}, {"maxLength", 4000}})}},
                       {"cdrId", "note"});
}

// ---- presence tools -----------------------------------------------------------

J set_status_schema() {
  return object_schema({{"status", non_empty_text()}, {"substatus", text()}, {"location", text()}}, {"status"});
}

J set_dnd_schema() { return object_schema({{"isEnabled", flag()}}, {"isEnabled"}); }

J create_contact_schema() {
  return object_schema(
      {
          {"firstName", non_empty_text()},
          {"lastName", text()},
          {"numbers", text_list(text(), 1)},
          {"email", text()},
          {"company", text()},
      },
      {"firstName", "numbers"});
}

J book_absence_schema() {
  return object_schema(
      {
          {"type", non_empty_text()},
          {"from", described_text(ISO_DATE)},
          {"to", described_text(ISO_DATE)},
          {"comment", text()},
      },
      {"type", "from", "to"});
}

J cancel_absence_request_schema() { return object_schema({{"absenceRequestId", text()}}); }

J request_timepoint_schema() {
  return object_schema(
      {
          {"status", text({{"minLength", 1}, {"description", "The Quarlo status id to record."}})},
          {"at", described_text("YYYY-MM-DD HH:MM.")},
          {"comment", text()},
      },
      {"status", "at"});
}

J watch_availability_schema() {
  // Leaving isWatching out means watching, by its default of true.
  return object_schema({{"extension", non_empty_text()}, {"isWatching", flag({{"default", true}})}}, {"extension"});
}

J update_contact_schema() {
  return object_schema(
      {
          {"contactId", non_empty_text()},
          {"firstName", text()},
          {"lastName", text()},
          {"company", text()},
          {"jobTitle", text()},
          {"email", text()},
          {"numbers", text_list(text(), 1)},
      },
      {"contactId"});
}

J delete_contact_schema() { return object_schema({{"contactId", non_empty_text()}}, {"contactId"}); }

// ---- calling tools ------------------------------------------------------------

J place_call_schema() {
  // Both number and person are listed as optional properties; which one must be present is settled
  // by the oneOf below.
  J s = object_schema({{"number", text()}, {"person", text()}, {"isVideoCall", flag({{"default", false}})}});
  // Exactly one of number and person.
  J by_number = J::object();
  by_number["required"] = J::array({"number"});
  J by_person = J::object();
  by_person["required"] = J::array({"person"});
  // Each branch only requires its key, so an object carrying both keys matches both branches and
  // fails oneOf, and one carrying neither matches none.
  s["oneOf"] = J::array({std::move(by_number), std::move(by_person)});
  return s;
}

J optional_session_schema() {
  return object_schema({{"sessionId", described_text("From list_active_calls. Omit to act on the only call.")}});
}

J hold_call_schema() {
  return object_schema({{"sessionId", non_empty_text()}, {"isHeld", flag()}}, {"sessionId", "isHeld"});
}

J send_dtmf_schema() {
  // The anchored pattern allows 1 to 32 characters of 0-9, "*", "#" and A-D in one request; the
  // DTMF guard separately adds each request's tones to a running total for the session.
  return object_schema({{"sessionId", non_empty_text()}, {"tones", text({{"pattern", "^[0-9*#A-D]{1,32}$"}})}},
                       {"sessionId", "tones"});
}

J transfer_call_schema() {
  return object_schema({{"sessionId", non_empty_text()}, {"destination", non_empty_text()}},
                       {"sessionId", "destination"});
}

// At least two session ids, each non-empty, must be given.
J merge_calls_schema() { return object_schema({{"sessionIds", text_list(non_empty_text(), 2)}}, {"sessionIds"}); }

J attended_transfer_schema() {
  return object_schema(
      {
          {"sessionId", text({{"minLength", 1}, {"description", "The call being transferred away."}})},
          {"consultSessionId", text({{"minLength", 1}, {"description", "The call to the person receiving it."}})},
      },
      {"sessionId", "consultSessionId"});
}

J set_forward_schema() {
  // With nothing required, a call may leave out forwardId to create a forward; event accepts only
  // the five listed values and defaults to "always", and isEnabled defaults to true.
  return object_schema({
      {"forwardId", described_text("From get_forwards. Omit to create a new forward.")},
      {"event", text({{"enum", {"always", "busy", "timeout", "on_dnd", "on_logout"}}, {"default", "always"}})},
      {"destination", described_text("Required when creating.")},
      {"isEnabled", flag({{"default", true}})},
  });
}

}  // namespace selka::mcp
