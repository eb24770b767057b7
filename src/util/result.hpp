// How every fallible call in the program answers: a value, or a readable
// error text that reaches the page, the agent or the log as it stands.
// Included by nearly every header, so it pulls in only <expected> and <string>.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <utility>

namespace selka {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

// The error side of a Result, from anything a std::string is made from
// (a literal, a string_view constant, a composed text).
template <class Text>
  requires std::constructible_from<std::string, Text>
std::unexpected<std::string> fail(Text&& text) {
  return std::unexpected<std::string>(std::in_place, std::forward<Text>(text));
}

}  // namespace selka
