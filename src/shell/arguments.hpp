// Reading a named argument of a page call. The program's own commands and
// the platform services both answer pages, and a page tells them apart by
// nothing but the name: one reader keeps their refusals word for word alike.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "json/record.hpp"
#include "shell/shell.hpp"

namespace selka::shell {

// The text of every argument refusal; cause says what was wrong.
inline std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

// The value under key, or nothing. The page's arguments are a map: of a key
// given twice the last value counts; arguments that are not an object hold
// no key at all.
inline const json::Value* find_arg(const CommandCall& call, std::string_view key) {
  const json::Value* found = nullptr;
  if (call.args && call.args->is_object())
    for (auto it = call.args->begin(); it != call.args->end(); ++it)
      if (it.key() == key) found = &it.value();
  return found;
}

// A named argument, decoded by the strict reader: required unless T is
// std::optional (then absent and null both read as nothing). A call that
// carried raw bytes has no named arguments to give.
template <class T>
Result<T> read_arg(const CommandCall& call, std::string_view key) {
  if (call.bytes) {
    return std::unexpected(invalid_arg_text(
        call.command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key)));
  }
  const json::Value* found = find_arg(call, key);
  if (!found) {
    if constexpr (json::is_optional<T>::value) return T{};
    else
      return std::unexpected(
          invalid_arg_text(call.command, key, fmt::format("command {} missing required key {}", call.command, key)));
  }
  // Nested objects reach their readers as maps too, so a record sees a
  // repeated field only when it was sent under two of its names.
  auto decoded = found->is_structured() ? json::Decoder<T>::decode(json::collapse_keys(*found))
                                        : json::Decoder<T>::decode(*found);
  if (!decoded) return std::unexpected(invalid_arg_text(call.command, key, decoded.error()));
  return std::move(*decoded);
}

}  // namespace selka::shell
