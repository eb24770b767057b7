// The system side of the notification centre: the harness plays the user
// and the notification server with the platform's simulator
// (docs/harness.md).
#pragma once

#include "session.hpp"

namespace selka::harness {

// Settles whether the program counts as installed; called once before the
// program starts.
void install_bundle_test();

OpResult op_notifications(Session& s, const json::Value& line);
OpResult op_notification_respond(Session& s, const json::Value& line);
OpResult op_notification_dismiss(Session& s, const json::Value& line);

}  // namespace selka::harness
