// The JSON value types and the functions every reader and writer of JSON
// needs, without the JSON library itself: headers that only pass values
// along include this; json/record.hpp gives the library and the record
// tables.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace selka::json {

// Objects keep their pairs in text order, repeated keys included.
using Value = nlohmann::ordered_json;
// Sorted-key documents for writers whose output is ordered by key.
using Sorted = nlohmann::json;

struct ParseLimits {
  std::size_t max_depth = 128;
  std::size_t max_bytes = 64u * 1024 * 1024;
};

// Parses one JSON document. Fails on trailing text, invalid UTF-8, nesting
// deeper than max_depth and input larger than max_bytes, with a readable text.
// A key repeated in one object is kept as a second pair, in text order.
// Whole numbers that fit in 64 bits are integers (unsigned when not negative);
// every other number, 5.0, 1e3 and -0 included, is floating point.
Result<Value> parse(std::string_view text, ParseLimits limits = {});

// The form in which a value reaches a reader that holds objects as maps (the
// page's command arguments): every object's keys in byte order, a repeated
// key holding its last value. Records read from it see sorted keys and never
// a repeated one, only a field met under two of its names.
Value collapse_keys(const Value& v);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart), so it can always be written and shown.
std::string utf8_lossy(std::string_view text);

// How a value is named in mismatch texts: null, boolean `true`, integer `5`,
// integer `-1`, floating point `1.5`, string "x", sequence, map. A float is
// written in full with a decimal point (1.0, 1000.0, 0.0000001); a string
// stands between double quotes as it is, unescaped.
std::string describe(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// Writers. Compact has no spaces; pretty indents by two spaces and puts
// ": " after keys; empty containers are [] and {}. Strings escape only what
// JSON requires (non-ASCII stays UTF-8); invalid UTF-8 is replaced, never
// thrown. Floats take their shortest form (1.0, 0.1, 1e16, 1.5e-7).
std::string write_compact(const Value& v);
std::string write_pretty(const Value& v);
std::string write_compact(const Sorted& v);
std::string write_pretty(const Sorted& v);

// Turns a value into its key-sorted form (for records whose writer sorts).
Sorted to_sorted(const Value& v);

}  // namespace selka::json
