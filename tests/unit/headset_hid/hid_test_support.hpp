// Byte fixtures for the headset tests.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace selka::headset_hid::testing {

// "05 0b 09 20" -> bytes.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// A typical telephony headset: report 1 carries Hook Switch (bit 0) and
// Phone Mute (bit 1) with six bits of padding; report 2 carries the
// Off-Hook, Mute, Ring and Hold lights in bits 0 to 3, then padding.
inline constexpr std::string_view kTypicalHeadset =
    "05 0b 09 05 a1 01"
    " 85 01 15 00 25 01 09 20 09 2f 75 01 95 02 81 02 95 06 81 03"
    " 85 02 05 08 09 17 09 09 09 18 09 20 95 04 91 02 95 04 91 03"
    " c0";

// Report 1's input: the hook and mute bits.
inline std::vector<std::uint8_t> typical_input(bool hook, bool mute) {
  return {0x01, static_cast<std::uint8_t>((hook ? 0x01 : 0) | (mute ? 0x02 : 0))};
}

}  // namespace selka::headset_hid::testing
