// Strict reading of page and file records through one field table per record,
// with the error texts the page and the settings files rely on:
//   missing field `x` / duplicate field `x` / invalid type: U, expected E /
//   invalid value: U, expected E / invalid length N, expected E
// Values come from json::parse, which keeps repeated object keys, so a record
// reader can report a duplicate instead of silently taking the last one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/value.hpp"

namespace selka::json {

// ---- decoding of single values --------------------------------------------

template <class T>
struct Decoder;  // static Result<T> decode(const Value&); static std::string expected();

template <class T>
Result<T> decode(const Value& v) {
  return Decoder<T>::decode(v);
}

template <>
struct Decoder<std::string> {
  static std::string expected() { return "a string"; }
  static Result<std::string> decode(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, expected()));
    return v.get_ref<const std::string&>();
  }
};

template <>
struct Decoder<bool> {
  static std::string expected() { return "a boolean"; }
  static Result<bool> decode(const Value& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, expected()));
    return v.get<bool>();
  }
};

template <>
struct Decoder<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static Result<Value> decode(const Value& v) { return v; }
};

namespace detail {
// Rust-style width names: u8, u16, u32, u64, i8, ... i64.
template <class T>
std::string int_name() {
  return (std::is_unsigned_v<T> ? "u" : "i") + std::to_string(sizeof(T) * 8);
}
}  // namespace detail

// Integers: a JSON integer in range. A float (even 1.0) is a wrong type; an
// integer out of range is an invalid value.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
  static std::string expected() { return detail::int_name<T>(); }
  static Result<T> decode(const Value& v) {
    if (!v.is_number_integer()) return std::unexpected(invalid_type(v, expected()));
    // A value built in code holds small positive numbers as signed; only the
    // sign decides, not how the number happens to be stored.
    if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) {
      const std::uint64_t u = v.is_number_unsigned() ? v.get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(v.get<std::int64_t>());
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(v, expected()));
      return static_cast<T>(u);
    }
    const std::int64_t i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(invalid_value(v, expected()));
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return std::unexpected(invalid_value(v, expected()));
      return static_cast<T>(i);
    }
  }
};

template <>
struct Decoder<double> {
  static std::string expected() { return "f64"; }
  static Result<double> decode(const Value& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, expected()));
    return v.get<double>();
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::string expected() { return "option"; }
  static Result<std::optional<T>> decode(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decoder<T>::decode(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Result<std::vector<T>> decode(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, expected()));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Decoder<T>::decode(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class R>
struct RecordSpec;
template <class R>
concept IsRecord = requires { RecordSpec<R>::name; RecordSpec<R>::fields(); };
template <class R>
  requires IsRecord<R>
Value write_record(const R& r);

// ---- converting values back to JSON ----------------------------------------

inline Value to_value(const std::string& s) { return Value(s); }
inline Value to_value(std::string_view s) { return Value(std::string(s)); }
// Without this a string literal would convert to bool.
inline Value to_value(const char* s) { return Value(std::string(s)); }
inline Value to_value(bool b) { return Value(b); }
inline Value to_value(const Value& v) { return v; }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
Value to_value(T n) {
  return Value(n);
}
// Declared ahead of the containers so a vector or optional of records from
// another namespace finds it (ADL would not look in this one).
template <class R>
  requires IsRecord<R>
Value to_value(const R& r);
template <class T>
Value to_value(const std::optional<T>& o) {
  return o ? to_value(*o) : Value(nullptr);
}
template <class T>
Value to_value(const std::vector<T>& v) {
  Value out = Value::array();
  for (const auto& e : v) out.push_back(to_value(e));
  return out;
}
template <class R>
  requires IsRecord<R>
Value to_value(const R& r) {
  return write_record(r);
}

// ---- records --------------------------------------------------------------

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R>
struct Field {
  std::string_view key;
  std::vector<std::string_view> aliases;
  // An object without the key fails with "missing field".
  bool required = true;
  // Absent from an object or cut off the end of an array, the member keeps
  // the value R{} gives it instead of failing.
  bool defaulted = false;
  std::function<Status(const Value&, R&)> read;
  std::function<Value(const R&)> write;
};

// A field bound to a member. Optional members may be absent (or null); every
// other member is required.
template <class R, class M>
Field<R> field(std::string_view key, M R::*member, std::vector<std::string_view> aliases = {}) {
  Field<R> f;
  f.key = key;
  f.aliases = std::move(aliases);
  f.required = !is_optional<M>::value;
  f.read = [member](const Value& v, R& r) -> Status {
    auto d = Decoder<M>::decode(v);
    if (!d) return std::unexpected(std::move(d.error()));
    r.*member = std::move(*d);
    return {};
  };
  f.write = [member](const R& r) -> Value { return to_value(r.*member); };
  return f;
}

// A member that keeps its default (R{}'s value: false, empty, absent) when the
// object lacks the key or the array ends before it.
template <class R, class M>
Field<R> defaulted_field(std::string_view key, M R::*member, std::vector<std::string_view> aliases = {}) {
  Field<R> f = field(key, member, std::move(aliases));
  f.required = false;
  f.defaulted = true;
  return f;
}

// Specialise for each record:
//   template <> struct RecordSpec<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr bool deny_unknown_fields = false;
//     static const std::vector<Field<Foo>>& fields();
//   };
template <class R>
constexpr bool deny_unknown_of() {
  if constexpr (requires { RecordSpec<R>::deny_unknown_fields; }) return RecordSpec<R>::deny_unknown_fields;
  else return false;
}

template <class R>
Result<R> read_record(const Value& v) {
  const auto& fields = RecordSpec<R>::fields();
  const std::string expected = "struct " + std::string(RecordSpec<R>::name);
  R out{};
  if (v.is_array()) {
    // The array form: members in declared order, one per field; each element
    // is read before the count is judged, so a bad first element wins.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      if (i >= v.size()) {
        if (f.defaulted) continue;
        return std::unexpected(invalid_length(i, expected + " with " + std::to_string(fields.size()) +
                                                      (fields.size() == 1 ? " element" : " elements")));
      }
      if (auto r = f.read(v[i], out); !r) return std::unexpected(std::move(r.error()));
    }
    if (v.size() > fields.size()) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, expected));
  std::vector<bool> seen(fields.size(), false);
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    std::size_t idx = fields.size();
    for (std::size_t i = 0; i < fields.size() && idx == fields.size(); ++i) {
      if (fields[i].key == key) idx = i;
      for (auto a : fields[i].aliases)
        if (a == key) idx = i;
    }
    if (idx == fields.size()) {
      if constexpr (deny_unknown_of<R>()) {
        if (fields.empty()) return std::unexpected("unknown field `" + key + "`, there are no fields");
        std::string list;
        for (std::size_t i = 0; i < fields.size(); ++i)
          list += (i ? ", `" : "`") + std::string(fields[i].key) + "`";
        return std::unexpected("unknown field `" + key + "`, expected " +
                               (fields.size() == 1 ? list : "one of " + list));
      }
      continue;
    }
    if (seen[idx]) return std::unexpected(duplicate_field(fields[idx].key));
    seen[idx] = true;
    if (auto r = fields[idx].read(it.value(), out); !r) return std::unexpected(std::move(r.error()));
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].required) return std::unexpected(missing_field(fields[i].key));
  return out;
}

// A record straight from a document's text (files): keys in text order, a
// repeated key is a duplicate field.
template <class R>
Result<R> read_record_text(std::string_view text, ParseLimits limits = {}) {
  auto v = parse(text, limits);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_record<R>(*v);
}

template <class R>
  requires IsRecord<R>
struct Decoder<R> {
  static std::string expected() { return "struct " + std::string(RecordSpec<R>::name); }
  static Result<R> decode(const Value& v) { return read_record<R>(v); }
};

// Writes a record with its keys in declared order (absent optionals as null).
template <class R>
  requires IsRecord<R>
Value write_record(const R& r) {
  Value out = Value::object();
  for (const auto& f : RecordSpec<R>::fields()) out[std::string(f.key)] = f.write(r);
  return out;
}

}  // namespace selka::json
