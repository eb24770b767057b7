// Operations for the page's platform services: the program opens a window
// (as its popup code does), the user presses a global shortcut or moves the
// pointer.
#pragma once

#include "session.hpp"

namespace selka::harness {

OpResult op_create_window(Session& s, const json::Value& line);
OpResult op_press_shortcut(Session& s, const json::Value& line);
OpResult op_cursor(Session& s, const json::Value& line);

}  // namespace selka::harness
