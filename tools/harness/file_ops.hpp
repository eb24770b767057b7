// Operations that prepare files in the program's folders.
#pragma once

#include "session.hpp"

namespace selka::harness {

OpResult op_file_write(Session& s, const json::Value& line);

}  // namespace selka::harness
