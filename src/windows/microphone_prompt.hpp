// The microphone prompt: a popup session that asks the user, in the call
// popup, about another application holding the microphone, and hands the
// user's choice back to every page.
#pragma once

#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "json/record.hpp"
#include "shell/shell.hpp"

namespace selka::windows {

struct MicrophonePromptPayload {
  std::string identifier;
  std::string name;
};

// The argument of microphone_prompt_action and the payload of its event.
struct MicrophonePromptActionPayload {
  std::string identifier;
  std::string choice;
};

struct MicrophonePromptClosePayload {
  std::string identifier;
};

// "microphone-" and the identifier as received.
std::string microphone_session_id(std::string_view identifier);

// True when the prompt was stored and shown; false when "main" is in sight
// or a session is open already.
Result<bool> show_microphone_prompt(shell::ShellHandle app, MicrophonePromptPayload payload);
Status close_microphone_prompt(shell::ShellHandle app, MicrophonePromptClosePayload payload);
Status microphone_prompt_action(shell::ShellHandle app, MicrophonePromptActionPayload payload);

std::vector<commands::CommandDescriptor> microphone_prompt_commands();

}  // namespace selka::windows

namespace selka::json {

template <>
struct RecordSpec<windows::MicrophonePromptPayload> {
  static constexpr std::string_view name = "MicrophonePromptPayload";
  static const std::vector<Field<windows::MicrophonePromptPayload>>& fields();
};
template <>
struct RecordSpec<windows::MicrophonePromptActionPayload> {
  static constexpr std::string_view name = "MicrophonePromptActionPayload";
  static const std::vector<Field<windows::MicrophonePromptActionPayload>>& fields();
};
template <>
struct RecordSpec<windows::MicrophonePromptClosePayload> {
  static constexpr std::string_view name = "MicrophonePromptClosePayload";
  static const std::vector<Field<windows::MicrophonePromptClosePayload>>& fields();
};

}  // namespace selka::json
