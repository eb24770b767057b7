// The system side of the calendar store, the address book and the keyboard:
// the harness plays them with the platform's simulators (docs/harness.md).
#pragma once

#include "session.hpp"

namespace selka::harness {

OpResult op_calendars(Session& s, const json::Value& line);
OpResult op_calendars_answer(Session& s, const json::Value& line);
OpResult op_calendars_change(Session& s, const json::Value& line);
OpResult op_contacts(Session& s, const json::Value& line);
OpResult op_contacts_answer(Session& s, const json::Value& line);
OpResult op_keyboard(Session& s, const json::Value& line);

}  // namespace selka::harness
