// How an audio input is attached: the source the page names (by the label
// the web engine showed it) or the default source, in one of eight words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "platform/sound_server/sound_server.hpp"
#include "util/result.hpp"

namespace selka::audio_input_transport {

// "built-in", "bluetooth", "bluetooth-le", "usb", "aggregate", "virtual",
// "other": the word for a source, from what the server says of it.
std::string_view transport_word(const platform::sound_server::InputDevice& device);

// The word for the named source (trimmed, never empty) or, without a name,
// the default source. Fails only with "No default audio input device" and
// the source-list failure text.
Result<std::string> input_transport(const std::optional<std::string>& device_name);

// audio_input_transport
std::vector<commands::CommandDescriptor> commands();

}  // namespace selka::audio_input_transport
