// What the user did with a popup session, and the end of a call: the
// session closed where the action ends it, the call's system traces cleared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "json/record.hpp"
#include "shell/shell.hpp"

namespace selka::windows {

// One action of the user on one popup session; the payload of "call-action".
struct CallActionPayload {
  std::string session_id;
  std::string action;  // the page's own word, kept exactly
  std::optional<std::string> comment;
  bool operator==(const CallActionPayload&) const = default;
};

struct CloseCallWindowPayload {
  std::string session_id;
};

// Whether the action ends its session: one of eight words, ASCII letters in
// any case, every other byte exact.
bool is_dismissing_action(std::string_view action);

Status call_action(shell::ShellHandle app, CallActionPayload payload);
Status close_call_window(shell::ShellHandle app, CloseCallWindowPayload payload);

std::vector<commands::CommandDescriptor> call_action_commands();

}  // namespace selka::windows

namespace selka::json {

template <>
struct RecordSpec<windows::CallActionPayload> {
  static constexpr std::string_view name = "CallActionPayload";
  static const std::vector<Field<windows::CallActionPayload>>& fields();
};
template <>
struct RecordSpec<windows::CloseCallWindowPayload> {
  static constexpr std::string_view name = "CloseCallWindowPayload";
  static const std::vector<Field<windows::CloseCallWindowPayload>>& fields();
};

}  // namespace selka::json
