// Text forms of floating-point numbers shared by the describer and writers.
// Both start from the shortest digits that read back to the same double.
#pragma once

#include <string>

namespace selka::json::detail {

// Positional notation, never an exponent, always with a decimal point:
// 1.0 -> "1.0", 1e3 -> "1000.0", 1e-7 -> "0.0000001", 1.5 -> "1.5".
std::string float_display(double d);

// The JSON number a document holds: positional for moderate magnitudes
// (1e15 -> "1000000000000000.0", 0.0001 -> "0.0001"), an exponent without
// "+" or leading zeros otherwise (1e16 -> "1e16", 1.5e-7 -> "1.5e-7").
// Not finite: "null".
std::string float_json(double d);

}  // namespace selka::json::detail
