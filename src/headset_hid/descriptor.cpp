/*
 * Walks a HID report descriptor item by item, keeping the global and local item state as it goes.
 * Each Input or Output main item moves a bit cursor kept per report id and direction. Output items
 * also record their report's byte length. For 1-bit fields, each usage is matched against fixed
 * slot tables that point at the layout's members. The first field found for a slot fills it, and
 * later ones are ignored. Local state is cleared after every main item, while the global state
 * carries on to the end.
 */
#include "headset_hid/descriptor.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace selka::headset_hid {

namespace {

constexpr std::uint16_t kTelephonyPage = 0x0B;
constexpr std::uint16_t kLedPage = 0x08;

// Ties one page and usage pair to the layout member it fills, through a pointer to member, so that
// one take routine serves all six controls.
struct Slot {
  std::uint16_t page;
  std::uint16_t usage;
  std::optional<ControlBit> CallControlLayout::*field;
};

constexpr std::array<Slot, 2> kInputSlots{{
    {kTelephonyPage, 0x20, &CallControlLayout::hook_switch},
    {kTelephonyPage, 0x2F, &CallControlLayout::phone_mute},
}};
constexpr std::array<Slot, 4> kOutputSlots{{
    {kLedPage, 0x17, &CallControlLayout::led_off_hook},
    {kLedPage, 0x09, &CallControlLayout::led_mute},
    {kLedPage, 0x18, &CallControlLayout::led_ring},
    {kLedPage, 0x20, &CallControlLayout::led_hold},
}};

// Clamps instead of wrapping: a = max - 1 and b = 5 gives max, which then fails every kMaxFieldBit
// test downstream.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Fills the slot of that usage with the field at `bit`, unless the slot is
// taken already or the bit lies past any report's end.
void take(CallControlLayout& layout, std::span<const Slot> slots, std::uint8_t report_id, std::uint64_t bit,
          std::uint16_t page, std::uint16_t usage) {
  // The limit is 32768 bits, so bit 32768 would be byte 4096 and is dropped.
  if (bit >= kMaxFieldBit) return;
  for (const Slot& s : slots) {
    if (s.page != page || s.usage != usage) continue;
    // The first field with this usage wins; a second one for the same usage leaves the slot as it
    // is.
    auto& slot = layout.*(s.field);
    if (!slot)
      slot = ControlBit{report_id, static_cast<std::size_t>(bit / 8), static_cast<std::uint8_t>(1u << (bit % 8))};
    return;
  }
}

// A 4-byte usage carries its page in the high half, so 0x000B0020 gives (0x0B, 0x20). Shorter
// items give page 0, which callers replace with the current Usage Page.
Usage usage_of(std::uint32_t value, std::size_t data_bytes) {
  if (data_bytes == 4) return {static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value)};
  return {0, static_cast<std::uint16_t>(value)};
}

}  // namespace

void walk_main_item(CallControlLayout& layout, BitCursors& cursors, const DescriptorState& state, bool output_item) {
  auto& cursor_map = output_item ? cursors.output : cursors.input;
  // operator[] starts a report id not seen before at bit 0; Input and Output cursors are kept
  // apart.
  std::uint64_t& cursor = cursor_map[state.report_id];
  const std::uint64_t start = cursor;
  // Both factors are 32-bit, so the product fits; only the sum can overflow.
  const std::uint64_t end =
      saturating_add(start, static_cast<std::uint64_t>(state.report_size) * state.report_count);
  // The cursor moves even when no slot is taken, so padding and unnamed fields still shift the
  // fields after them.
  cursor = end;

  if (output_item) {
    // Rounds up to whole bytes: end 13 gives 1 + 1 = 2 bytes, capped at kMaxReportBytes.
    const std::uint64_t bytes = std::min<std::uint64_t>(end / 8 + (end % 8 != 0), kMaxReportBytes);
    auto [it, inserted] = layout.output_report_lengths.try_emplace(state.report_id, static_cast<std::size_t>(bytes));
    if (!inserted) it->second = std::max(it->second, static_cast<std::size_t>(bytes));
  }

  // Only 1-bit fields can be buttons or lights; wider fields have already moved the cursor.
  if (state.report_size != 1) return;
  std::span<const Slot> slots = output_item ? std::span<const Slot>(kOutputSlots) : std::span<const Slot>(kInputSlots);

  if (!state.usages.empty()) {
    // Field k gets usages[k]. Usages past the count are ignored, and fields past the listed usages
    // get no usage here.
    const std::size_t n = std::min<std::size_t>(state.report_count, state.usages.size());
    for (std::size_t k = 0; k < n; ++k) {
      auto [page, usage] = state.usages[k];
      take(layout, slots, state.report_id, saturating_add(start, k), page ? page : state.usage_page, usage);
    }
    return;
  }

  // A range counts only when both ends are present.
  if (state.report_count == 0 || !state.usage_minimum || !state.usage_maximum) return;
  // The page comes from the minimum's extended form, else from the global Usage Page.
  const std::uint16_t page = state.usage_minimum->first ? state.usage_minimum->first : state.usage_page;
  const std::uint32_t min = state.usage_minimum->second;
  const std::uint32_t max = state.usage_maximum->second;
  if (max < min) return;
  // Field k carries usage min + k for k below min(count, max - min + 1).
  // Only the slots' own usages can be taken, so each is placed directly
  // instead of walking a range that a hostile descriptor makes 65536 long.
  const std::uint64_t fields = std::min<std::uint64_t>(state.report_count, max - min + 1);
  for (const Slot& s : slots) {
    // With min 0x20, max 0x2F and count 16, fields is 16: the hook switch sits at offset 0 and
    // phone mute at offset 15.
    if (s.page != page || s.usage < min || s.usage - min >= fields) continue;
    take(layout, slots, state.report_id, saturating_add(start, s.usage - min), page, s.usage);
  }
}

CallControlLayout walk_descriptor(std::span<const std::uint8_t> d) {
  CallControlLayout layout;
  BitCursors cursors;
  DescriptorState state;
  // Local items describe only the next main item, so they are dropped after each one.
  auto clear_local = [&] {
    state.usages.clear();
    state.usage_minimum.reset();
    state.usage_maximum.reset();
  };
  std::size_t pos = 0;
  while (pos < d.size()) {
    const std::uint8_t prefix = d[pos];
    if (prefix == 0xFE) {
      // A long item: prefix, size, tag and `size` data bytes, stepped over.
      if (pos + 1 >= d.size()) break;
      // Size 5 skips 8 bytes; a skip that goes past the end stops the loop.
      pos += 3 + static_cast<std::size_t>(d[pos + 1]);
      continue;
    }
    const std::size_t size_code = prefix & 0x03;
    // Size code 3 means 4 data bytes, not 3.
    const std::size_t data_bytes = size_code == 3 ? 4 : size_code;
    const unsigned type = (prefix >> 2) & 0x03;
    const unsigned tag = prefix >> 4;
    // pos < size here, so the subtraction cannot wrap; a truncated item ends the walk.
    if (d.size() - pos - 1 < data_bytes) break;
    std::uint32_t value = 0;
    // Item data is little-endian.
    for (std::size_t i = 0; i < data_bytes; ++i) value |= static_cast<std::uint32_t>(d[pos + 1 + i]) << (8 * i);
    pos += 1 + data_bytes;

    switch (type) {
      case 0:  // main
        // Tag 8 is Input and 9 is Output. Tags 10, 11 and 12 (Collection, Feature, End Collection)
        // clear the local state without moving any cursor.
        if (tag == 8 || tag == 9) {
          walk_main_item(layout, cursors, state, tag == 9);
          clear_local();
        } else if (tag == 10 || tag == 11 || tag == 12) {
          clear_local();
        }
        break;
      case 1:  // global
        // Global tags 0, 7, 8 and 9 are Usage Page, Report Size, Report ID and Report Count; all
        // other global tags are ignored.
        if (tag == 0) state.usage_page = static_cast<std::uint16_t>(value);
        else if (tag == 7) state.report_size = value;
        else if (tag == 8) state.report_id = static_cast<std::uint8_t>(value);
        else if (tag == 9) state.report_count = value;
        break;
      case 2:  // local
        // Local tags 0, 1 and 2 are Usage, Usage Minimum and Usage Maximum.
        if (tag == 0) state.usages.push_back(usage_of(value, data_bytes));
        else if (tag == 1) state.usage_minimum = usage_of(value, data_bytes);
        else if (tag == 2) state.usage_maximum = usage_of(value, data_bytes);
        break;
      default:
        break;
    }
  }
  return layout;
}

}  // namespace selka::headset_hid
