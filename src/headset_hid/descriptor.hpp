// Where a headset's call buttons and lights lie in its reports, found once
// by walking its HID report descriptor. The walk is pure: bytes in, layout
// out, and it never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace selka::headset_hid {

// Bounds that keep a hostile descriptor harmless: an output report never
// needs more data bytes than this, and no field is taken past its last bit.
inline constexpr std::size_t kMaxReportBytes = 4096;
inline constexpr std::uint64_t kMaxFieldBit = kMaxReportBytes * 8;

// One 1-bit field: its report, the byte of the report's data (the report id
// byte of numbered reports not counted) and the bit within that byte.
struct ControlBit {
  std::uint8_t report_id = 0;
  std::size_t byte_index = 0;
  std::uint8_t mask = 0;
  bool operator==(const ControlBit&) const = default;
};

struct CallControlLayout {
  std::optional<ControlBit> hook_switch;   // input, Telephony 0x0B / 0x20
  std::optional<ControlBit> phone_mute;    // input, Telephony 0x0B / 0x2F
  std::optional<ControlBit> led_off_hook;  // output, LED 0x08 / 0x17
  std::optional<ControlBit> led_mute;      // output, LED 0x08 / 0x09
  std::optional<ControlBit> led_ring;      // output, LED 0x08 / 0x18
  std::optional<ControlBit> led_hold;      // output, LED 0x08 / 0x20
  // Data bytes of each output report that has an Output item, at most
  // kMaxReportBytes.
  std::map<std::uint8_t, std::size_t> output_report_lengths;
  bool operator==(const CallControlLayout&) const = default;
};

// Next free bit of each report's data, for Input and Output items. Kept in
// 64 bits and saturating, so sizes and counts of any value cannot wrap.
struct BitCursors {
  std::map<std::uint8_t, std::uint64_t> input;
  std::map<std::uint8_t, std::uint64_t> output;
};

// (page, usage id); page 0 means the item named none.
using Usage = std::pair<std::uint16_t, std::uint16_t>;

struct DescriptorState {
  std::vector<Usage> usages;
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  std::optional<Usage> usage_minimum;
  std::optional<Usage> usage_maximum;
  std::uint16_t usage_page = 0;
  std::uint8_t report_id = 0;
};

// One Input (output_item false) or Output (true) main item.
void walk_main_item(CallControlLayout& layout, BitCursors& cursors, const DescriptorState& state, bool output_item);

// Walks the whole descriptor (short and long items); a truncated last item
// ends the walk quietly.
CallControlLayout walk_descriptor(std::span<const std::uint8_t> descriptor);

}  // namespace selka::headset_hid
