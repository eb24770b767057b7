/*
 * Turns operation lines into settings on the process-wide calendar, contacts and keyboard
 * simulators and answers with what each simulator reports back. The field readers throw BadField
 * on a wrongly typed field, and guarded turns that exception, or one from the JSON library, into a
 * failed answer carrying its text. Each operation checks for its fields in a fixed order and hands
 * each present one to its simulator. Because the simulators live for the whole process, settings
 * from one line stay in force for later lines.
 */
#include "personal_data_ops.hpp"
#include "simulators.hpp"

#include <stdexcept>

#include "platform/calendars/calendars.hpp"
#include "platform/contacts/contacts.hpp"
#include "platform/keyboard/keyboard.hpp"

namespace selka::harness {

namespace {

namespace cal = platform::calendars;
namespace pc = platform::contacts;
namespace kb = platform::keyboard;

// Each accessor returns the process-wide simulator, so every operation and every line act on the
// same shared state.
const std::shared_ptr<cal::SimulatedCalendars>& calendars() { return simulators().calendars; }
const std::shared_ptr<pc::SimulatedContacts>& contacts() { return simulators().contacts; }
const std::shared_ptr<kb::SimulatedKeyboard>& keyboard() { return simulators().keyboard; }


// Field readers for the records below; a wrong field throws with its name,
// and the operation answers that text.
struct BadField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An absent key gives the fallback, but an explicit null counts as not a string and throws. For
// example, {"title":null} fails with "`title` must be a string".
std::string text(const json::Value& obj, const char* key, std::string fallback = "") {
  const json::Value* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_string()) throw BadField(std::string("`") + key + "` must be a string");
  return v->get<std::string>();
}
// Absent and null both give nullopt. Any other value goes through text, so a number still throws.
std::optional<std::string> optional_text(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  return text(obj, key);
}
// An absent key gives an empty list. A single non-string element, as in ["a",1], rejects the whole
// field.
std::vector<std::string> texts(const json::Value& obj, const char* key) {
  std::vector<std::string> out;
  const json::Value* v = member(obj, key);
  if (!v) return out;
  if (!v->is_array()) throw BadField(std::string("`") + key + "` must be an array of strings");
  for (const auto& e : *v) {
    if (!e.is_string()) throw BadField(std::string("`") + key + "` must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}
// Integers pass as well, because any JSON number is accepted.
double number(const json::Value& obj, const char* key, double fallback = 0) {
  const json::Value* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_number()) throw BadField(std::string("`") + key + "` must be a number");
  return v->get<double>();
}
// A value such as 1.5 is refused because it is not an integer, even though it is a number.
std::int64_t integer(const json::Value& obj, const char* key, std::int64_t fallback = 0) {
  const json::Value* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_number_integer()) throw BadField(std::string("`") + key + "` must be an integer");
  return v->get<std::int64_t>();
}
bool boolean(const json::Value& obj, const char* key, bool fallback = false) {
  const json::Value* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) throw BadField(std::string("`") + key + "` must be a boolean");
  return v->get<bool>();
}
// There is no fallback here, so an absent key throws; callers check member first when the array is
// optional.
const json::Value& array(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  if (!v || !v->is_array()) throw BadField(std::string("`") + key + "` must be an array");
  return *v;
}

// Matches one of five exact, case-sensitive names onto the same-named enumerators of whichever
// Prompt type it is instantiated with. Both the calendar and the contacts Prompt enums therefore
// need all five.
template <class Prompt>
Prompt prompt_of(const std::string& name) {
  if (name == "grant") return Prompt::Grant;
  if (name == "deny") return Prompt::Deny;
  if (name == "later") return Prompt::Later;
  if (name == "never") return Prompt::Never;
  if (name == "drop") return Prompt::Drop;
  throw BadField("`prompt` must be \"grant\", \"deny\", \"later\", \"never\" or \"drop\"");
}

// The id and title default to empty. The source and color stay unset when they are absent or null.
cal::Calendar calendar_of(const json::Value& v) {
  cal::Calendar c;
  c.id = text(v, "id");
  c.title = text(v, "title");
  if (const json::Value* s = member(v, "source"); s && !s->is_null())
    c.source = cal::Source{text(*s, "title"), integer(*s, "type")};
  if (const json::Value* rgb = member(v, "color"); rgb && !rgb->is_null()) {
    // The color needs exactly three entries. Each is read with get<double>, so a non-number entry
    // throws the JSON library's exception, which guarded also catches.
    if (!rgb->is_array() || rgb->size() != 3) throw BadField("`color` must be [red, green, blue]");
    c.color = cal::Rgb{(*rgb)[0].get<double>(), (*rgb)[1].get<double>(), (*rgb)[2].get<double>()};
  }
  return c;
}

// Start and end default to 0. Availability and status default to cal::BUSY and cal::CONFIRMED.
cal::Event event_of(const json::Value& v) {
  cal::Event e;
  e.event_id = optional_text(v, "id");
  e.calendar_id = optional_text(v, "calendar");
  e.title = text(v, "title");
  e.start = number(v, "start");
  e.end = number(v, "end");
  e.all_day = boolean(v, "all_day");
  e.location = optional_text(v, "location");
  e.notes = optional_text(v, "notes");
  e.url = optional_text(v, "url");
  e.availability = integer(v, "availability", cal::BUSY);
  e.status = integer(v, "status", cal::CONFIRMED);
  return e;
}

// user_info is read only when it is an object. Each value goes through text under its own key, so
// a non-string value throws an error naming that key.
pc::StoreError error_of(const json::Value& v) {
  pc::StoreError e;
  e.code = integer(v, "code");
  e.localized_description = text(v, "description");
  e.domain = text(v, "domain");
  if (const json::Value* info = member(v, "user_info"); info && info->is_object())
    for (auto it = info->begin(); it != info->end(); ++it) e.user_info[it.key()] = text(*info, it.key().c_str());
  return e;
}

// The contacts field is optional, but when present it must be an array. Each entry fills the
// record by position: id, given name, family name, phones, emails.
pc::Container container_of(const json::Value& v) {
  pc::Container c;
  c.identifier = text(v, "id");
  if (member(v, "contacts"))
    for (const auto& p : array(v, "contacts"))
      c.contacts.push_back({text(p, "id"), text(p, "given_name"), text(p, "family_name"), texts(p, "phones"),
                            texts(p, "emails")});
  if (const json::Value* err = member(v, "error"); err && !err->is_null()) c.error = error_of(*err);
  return c;
}

// Only BadField and the JSON library's exception become failed answers; any other exception
// propagates to the caller.
template <class F>
OpResult guarded(F&& f) {
  try {
    return f();
  } catch (const BadField& e) {
    return fail(e.what());
  } catch (const json::Value::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// Fields apply in the order status, prompt, calendars, events, fail_next, and a present list
// replaces the old one. A throw partway through leaves the earlier settings applied. A line with
// none of these fields just reports the counters.
OpResult op_calendars(Session&, const json::Value& line) {
  return guarded([&]() -> OpResult {
    auto& sim = *calendars();
    if (member(line, "status")) sim.set_status(integer(line, "status"));
    if (member(line, "prompt")) sim.set_prompt(prompt_of<cal::Prompt>(text(line, "prompt")));
    if (member(line, "calendars")) {
      std::vector<cal::Calendar> all;
      for (const auto& c : array(line, "calendars")) all.push_back(calendar_of(c));
      sim.set_calendars(std::move(all));
    }
    if (member(line, "events")) {
      std::vector<cal::Event> all;
      for (const auto& e : array(line, "events")) all.push_back(event_of(e));
      sim.set_events(std::move(all));
    }
    if (member(line, "fail_next")) sim.fail_next(text(line, "fail_next"));
    return ok({{"observers", sim.observer_count()},
               {"pending_prompts", sim.pending_prompts()},
               {"requests", sim.requests()},
               {"status", sim.authorization_status()}});
  });
}

OpResult op_calendars_answer(Session&, const json::Value& line) {
  return guarded([&]() -> OpResult {
    // Checked explicitly because boolean would otherwise treat a missing field as false.
    if (!member(line, "granted")) throw BadField("missing field `granted`");
    return ok(calendars()->answer_prompts(boolean(line, "granted")));
  });
}

OpResult op_calendars_change(Session&, const json::Value&) {
  // Not wrapped in guarded, because it reads no fields.
  calendars()->post_change();
  return ok();
}

OpResult op_contacts(Session&, const json::Value& line) {
  return guarded([&]() -> OpResult {
    auto& sim = *contacts();
    // A null decision clears it to nullopt, while true or false sets it. The value is re-read
    // through boolean, so any other type throws.
    if (const json::Value* d = member(line, "decision"))
      sim.set_decision(d->is_null() ? std::nullopt : std::optional<bool>(boolean(line, "decision")));
    if (member(line, "prompt")) sim.set_prompt(prompt_of<pc::Prompt>(text(line, "prompt")));
    if (member(line, "containers")) {
      std::vector<pc::Container> all;
      for (const auto& c : array(line, "containers")) all.push_back(container_of(c));
      sim.set_containers(std::move(all));
    }
    // Uses the same pattern as decision: null clears the stored error, and an object replaces it.
    if (const json::Value* err = member(line, "containers_error"))
      sim.set_containers_error(err->is_null() ? std::nullopt : std::optional<pc::StoreError>(error_of(*err)));
    return ok({{"pending_prompts", sim.pending_prompts()}, {"requests", sim.requests()}});
  });
}

OpResult op_contacts_answer(Session&, const json::Value& line) {
  return guarded([&]() -> OpResult {
    if (!member(line, "granted")) throw BadField("missing field `granted`");
    return ok(contacts()->answer_prompts(boolean(line, "granted")));
  });
}

// fail_event is read as a 64-bit integer and narrowed to int. The answer lists every posted key
// event, each rendered by describe.
OpResult op_keyboard(Session&, const json::Value& line) {
  return guarded([&]() -> OpResult {
    auto& sim = *keyboard();
    if (member(line, "trusted")) sim.set_trusted(boolean(line, "trusted"));
    if (member(line, "modifiers_held")) sim.set_modifiers_held(boolean(line, "modifiers_held"));
    if (member(line, "fail_source")) sim.fail_source(boolean(line, "fail_source"));
    if (member(line, "fail_event")) sim.fail_event(static_cast<int>(integer(line, "fail_event")));
    json::Value posted = json::Value::array();
    for (const auto& k : sim.posted()) posted.push_back(kb::SimulatedKeyboard::describe(k));
    return ok({{"posted", std::move(posted)}});
  });
}

}  // namespace selka::harness
