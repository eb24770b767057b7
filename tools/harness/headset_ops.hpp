// Operations that play the HID headsets: plug one in with its descriptor
// and name, press its buttons, make it fail, unplug it, and read back what
// the program opened and wrote, and put a program of one's own where the
// key-mapping tool is run. The program's HID layer is the scripted fake of
// platform/hid/simulated.hpp.
#pragma once

#include <memory>

#include "platform/hid/simulated.hpp"
#include "session.hpp"

namespace selka::harness {

// The fake the program uses; main installs it before the program starts.
std::shared_ptr<platform::hid::SimulatedHid> harness_hid();

OpResult op_headset_plug(Session& s, const json::Value& line);
OpResult op_headset_input(Session& s, const json::Value& line);
OpResult op_headset_fail(Session& s, const json::Value& line);
OpResult op_headset_unplug(Session& s, const json::Value& line);
OpResult op_headset_device(Session& s, const json::Value& line);
OpResult op_headset_tool(Session& s, const json::Value& line);

}  // namespace selka::harness
