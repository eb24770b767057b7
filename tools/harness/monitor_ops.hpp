// Operations that play the system for the environment monitors: sleep and
// wake, the network path, the sound server and the microphone gate, all on
// their simulators.
#pragma once

#include "session.hpp"

namespace selka::harness {

OpResult op_sleep_wake(Session& s, const json::Value& line);
OpResult op_network_path(Session& s, const json::Value& line);
OpResult op_sound_server(Session& s, const json::Value& line);
OpResult op_microphone_gate(Session& s, const json::Value& line);
OpResult op_microphone_answer(Session& s, const json::Value& line);

}  // namespace selka::harness
