// How values are named in the readers' error texts.
#include <string>

#include "json/float_text.hpp"
#include "json/record.hpp"

namespace selka::json {

// Names a value for error texts: scalars with their value, containers by kind only. For example,
// 2.5 gives "floating point `2.5`" and a string ab gives string "ab".
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + detail::float_display(v.get<double>()) + "`";
    case Value::value_t::string:
      // The string goes in as is, without escaping.
      return "string \"" + v.get_ref<const std::string&>() + "\"";
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    // discarded has no name of its own and falls through to "unit value".
    case Value::value_t::discarded:
      break;
  }
  return "unit value";
}

// For example, invalid_type(true, "a string") gives "invalid type: boolean `true`, expected a
// string".
std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

// For example, invalid_length(2, "struct X with 3 elements") gives "invalid length 2, expected
// struct X with 3 elements".
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

}  // namespace selka::json
