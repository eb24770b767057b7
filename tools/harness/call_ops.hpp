// Operations for the system's call handling as the simulator plays it: the
// user answers or ends a call in the system's call UI, the provider resets,
// the audio session comes and goes, transactions are refused; the program's
// executable path (which decides whether a provider is used); activities
// handed to the program to continue.
#pragma once

#include "session.hpp"

namespace selka::harness {

OpResult op_call_system(Session& s, const json::Value& line);
OpResult op_executable(Session& s, const json::Value& line);
OpResult op_continue_activity(Session& s, const json::Value& line);

}  // namespace selka::harness
