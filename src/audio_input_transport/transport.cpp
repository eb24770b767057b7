/*
 * Maps an audio input source, as the sound server reports it, to a word for how it is attached,
 * and registers a blocking command that answers with it. transport_word tests the bus first, then
 * the form factor, then the module name and the hardware flag, so the earliest test that matches
 * decides. input_transport queries the server's input list once per call and picks the source by
 * its trimmed description, or by the default name when no name is given.
 */
#include "platform/facilities.hpp"
#include "audio_input_transport/transport.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace selka::audio_input_transport {

namespace {

using platform::sound_server::InputDevice;

// A missing key reads as an empty view, so callers can compare or search without a separate absent
// check; the view points into the device's map.
std::string_view prop(const InputDevice& d, const std::string& key) {
  auto it = d.properties.find(key);
  return it == d.properties.end() ? std::string_view() : std::string_view(it->second);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// LE audio's profiles are the basic audio profile's (BAP) and its broadcast
// form; the classic ones are A2DP and HFP/HSP.
bool is_le_audio(const InputDevice& d) {
  for (const std::string key : {"api.bluez5.profile", "bluetooth.protocol", "device.profile.name"}) {
    std::string_view v = prop(d, key);
    if (contains(v, "bap") || contains(v, "le-audio") || contains(v, "bis")) return true;
  }
  return false;
}

}  // namespace

std::string_view transport_word(const InputDevice& d) {
  const std::string_view bus = prop(d, "device.bus");
  // For example, bus "bluetooth" with api.bluez5.profile "bap-sink" gives "bluetooth-le", while
  // "a2dp-sink" gives "bluetooth".
  if (bus == "bluetooth") return is_le_audio(d) ? "bluetooth-le" : "bluetooth";
  if (bus == "usb") return "usb";
  if (bus == "pci" || bus == "platform" || prop(d, "device.form_factor") == "internal") return "built-in";
  if (d.module_name && contains(*d.module_name, "combine")) return "aggregate";
  if (!d.hardware) return "virtual";
  return "other";
}

Result<std::string> input_transport(const std::optional<std::string>& device_name) {
  auto inputs = platform::facilities()->sound_server->inputs();
  if (device_name) {
    // A failed list query fails only the named lookup; without a name it falls into the
    // default-device failure below.
    if (!inputs)
      return fail("PulseAudio device list query failed with status " + std::to_string(inputs.error().status));
    for (const InputDevice& d : inputs->devices) {
      if (d.monitor) continue;  // an output's monitor has no input of its own
      // The first non-monitor match wins, so two sources with the same description report the
      // earlier one.
      if (util::trim_unicode_white_space(d.description) == *device_name) return std::string(transport_word(d));
    }
    // A name that matches no source is answered, not failed.
    return std::string("unknown");
  }
  if (!inputs || !inputs->default_name) return fail("No default audio input device");
  auto it = std::ranges::find_if(inputs->devices, [&](const InputDevice& d) { return d.name == *inputs->default_name; });
  // A default name absent from the list also answers "unknown".
  if (it == inputs->devices.end()) return std::string("unknown");
  return std::string(transport_word(*it));
}

std::vector<commands::CommandDescriptor> commands() {
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(commands::make_command(
      "audio_input_transport", commands::Mode::Blocking,
      [](std::optional<std::string> name) {
        // An empty or all-whitespace name becomes no name, which asks for the default source.
        std::optional<std::string> trimmed;
        if (name) {
          std::string t = util::trim_unicode_white_space(*name);
          if (!t.empty()) trimmed = std::move(t);
        }
        return input_transport(trimmed);
      },
      commands::Arg<std::optional<std::string>>{"deviceName"}));
  return rows;
}

}  // namespace selka::audio_input_transport
