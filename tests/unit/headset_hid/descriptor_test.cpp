// The report-descriptor walk over byte fixtures: each row a descriptor and
// the call-control layout it must give.
#include <gtest/gtest.h>

#include <ostream>

#include "headset_hid/descriptor.hpp"
#include "hid_test_support.hpp"

namespace selka::headset_hid {

// Defined in the layout's own namespace so that gtest finds it by argument-dependent lookup and
// prints a failing layout as (report id, byte index, mask) for each bit, or "-" when absent.
void PrintTo(const CallControlLayout& l, std::ostream* os) {
  auto bit = [&](const char* name, const std::optional<ControlBit>& b) {
    *os << name << "=";
    // The casts to int keep single-byte values from printing as characters, and std::dec restores
    // decimal before the next field's byte index.
    if (b) *os << "(" << int(b->report_id) << "," << b->byte_index << ",0x" << std::hex << int(b->mask) << std::dec << ") ";
    else *os << "- ";
  };
  bit("hook", l.hook_switch);
  bit("mute", l.phone_mute);
  bit("off_hook", l.led_off_hook);
  bit("led_mute", l.led_mute);
  bit("ring", l.led_ring);
  bit("hold", l.led_hold);
  *os << "lengths={";
  for (auto [id, n] : l.output_report_lengths) *os << int(id) << ":" << n << " ";
  *os << "}";
}

namespace {

using testing::hex;

struct Case {
  const char* name;
  std::string descriptor;
  CallControlLayout expected;
};

CallControlLayout buttons(std::optional<ControlBit> hook, std::optional<ControlBit> mute) {
  CallControlLayout l;
  l.hook_switch = hook;
  l.phone_mute = mute;
  return l;
}

std::vector<Case> cases() {
  std::vector<Case> rows;
  {
    // The hook and mute bits count from byte 0 because report 1's id byte is not counted. The four
    // light bits plus four padding bits make report 2's output one byte long.
    CallControlLayout l = buttons(ControlBit{1, 0, 0x01}, ControlBit{1, 0, 0x02});
    l.led_off_hook = ControlBit{2, 0, 0x01};
    l.led_mute = ControlBit{2, 0, 0x02};
    l.led_ring = ControlBit{2, 0, 0x04};
    l.led_hold = ControlBit{2, 0, 0x08};
    l.output_report_lengths = {{2, 1}};
    rows.push_back({"a typical headset", std::string(testing::kTypicalHeadset), l});
  }
  rows.push_back({"unnumbered report: id 0, counted from the first byte", "05 0b 09 20 75 01 95 01 81 02",
                  buttons(ControlBit{0, 0, 0x01}, std::nullopt)});
  // The 8-bit field takes payload byte 0, so the one-bit hook lands at byte 1, bit 0.
  rows.push_back({"numbered report: the id byte is not counted",
                  "85 02 05 0b 75 08 95 01 81 02 09 20 75 01 95 01 81 02", buttons(ControlBit{2, 1, 0x01}, std::nullopt)});
  // Usages 0x20 to 0x2f map to bits 0 to 15. Mute (0x2f) is bit 15, which is byte 1, mask 0x80.
  rows.push_back({"usage range over 16 fields: hook at +0, mute at +15",
                  "05 0b 19 20 29 2f 75 01 95 10 81 02", buttons(ControlBit{0, 0, 0x01}, ControlBit{0, 1, 0x80})});
  rows.push_back({"usage range cut by the count: only the hook", "05 0b 19 20 29 2f 75 01 95 08 81 02",
                  buttons(ControlBit{0, 0, 0x01}, std::nullopt)});
  rows.push_back({"usage range whose maximum is below its minimum gives nothing", "05 0b 19 2f 29 20 75 01 95 10 81 02",
                  CallControlLayout{}});
  // The four data bytes read little-endian as 0x000B0020: page 0x0B, usage 0x20. This overrides
  // the LED page set just before.
  rows.push_back({"4-byte usage names its own page under another page", "05 08 0b 20 00 0b 00 75 01 95 01 81 02",
                  buttons(ControlBit{0, 0, 0x01}, std::nullopt)});
  rows.push_back({"4-byte usage with page 0 takes the page in force", "05 0b 0b 2f 00 00 00 75 01 95 01 81 02",
                  buttons(std::nullopt, ControlBit{0, 0, 0x01})});
  rows.push_back({"a usage before the usage page takes that later page", "09 20 05 0b 75 01 95 01 81 02",
                  buttons(ControlBit{0, 0, 0x01}, std::nullopt)});
  // The hook's 8-bit field fills bits 0 to 7, so mute starts at byte 1.
  rows.push_back({"an 8-bit hook is not taken but moves the cursor",
                  "05 0b 09 20 75 08 95 01 81 02 09 2f 75 01 95 01 81 02", buttons(std::nullopt, ControlBit{0, 1, 0x01})});
  rows.push_back({"a second hook switch does not replace the first",
                  "05 0b 09 20 75 01 95 01 81 02 85 03 09 20 81 02", buttons(ControlBit{0, 0, 0x01}, std::nullopt)});
  // The 32 feature bits leave the input cursor at 0.
  rows.push_back({"feature items move no cursor", "05 0b 75 08 95 04 b1 02 09 20 75 01 95 01 81 02",
                  buttons(ControlBit{0, 0, 0x01}, std::nullopt)});
  {
    // Report 1's 8-bit output does not move its input cursor, so the hook is still byte 0. Report
    // 2's mute starts its own cursor at byte 0.
    CallControlLayout l = buttons(ControlBit{1, 0, 0x01}, ControlBit{2, 0, 0x01});
    l.output_report_lengths = {{1, 1}};
    rows.push_back({"cursors are per kind and per report id",
                    "85 01 75 08 95 01 91 02 05 0b 09 20 75 01 95 01 81 02 85 02 09 2f 81 02", l});
  }
  {
    CallControlLayout l;
    // Report 3 has 12 then 8 output bits, 20 in all, which round up to 3 bytes. Report 4's
    // zero-size item still records length 0.
    l.output_report_lengths = {{3, 3}, {4, 0}};
    rows.push_back({"output lengths grow and an empty output item still counts",
                    "85 03 75 0c 95 01 91 02 75 08 91 02 85 04 75 00 95 00 91 02", l});
  }
  // The long item's data size (02) covers the following "09 20", so those bytes are never read as
  // a usage.
  rows.push_back({"a long item is stepped over whole", "fe 02 10 09 20 05 0b 09 20 75 01 95 01 81 02",
                  buttons(ControlBit{0, 0, 0x01}, std::nullopt)});
  // Tag 0x27 announces four data bytes, but only two remain.
  rows.push_back({"a truncated last item ends the walk quietly", "05 0b 09 20 75 01 95 01 81 02 27 ff ff",
                  buttons(ControlBit{0, 0, 0x01}, std::nullopt)});
  rows.push_back({"a long item without its size byte ends the walk", "05 0b 09 20 75 01 95 01 81 02 fe",
                  buttons(ControlBit{0, 0, 0x01}, std::nullopt)});
  // Report 0's single output bit still gives it a one-byte length.
  rows.push_back({"an input with an LED usage and an output with a Telephony usage are not taken",
                  "05 08 09 17 75 01 95 01 81 02 05 0b 09 20 91 02",
                  [] { CallControlLayout l; l.output_report_lengths = {{0, 1}}; return l; }()});
  rows.push_back({"an empty descriptor", "", CallControlLayout{}});
  {
    CallControlLayout l;
    l.output_report_lengths = {{0, kMaxReportBytes}};
    rows.push_back({"hostile output sizes are capped at 4096 bytes", "77 ff ff ff ff 97 ff ff ff ff 91 02 91 02", l});
  }
  // 0x1000 input fields of 8 bits would put the hook at byte 4096, beyond the largest report.
  rows.push_back({"no field is taken beyond the largest report",
                  "05 0b 75 08 96 00 10 81 02 09 20 75 01 95 01 81 02", CallControlLayout{}});
  // Size 0x10000 times count 0x10000 is 2^32 bits, which a 32-bit cursor would wrap to 0.
  rows.push_back({"a cursor past 32 bits saturates instead of wrapping to bit 0",
                  "77 00 00 01 00 97 00 00 01 00 81 02 05 0b 09 20 75 01 95 01 81 02", CallControlLayout{}});
  // Hook (0x20) is bit 32, giving byte 4, mask 0x01. Mute (0x2f) is bit 47, giving byte 5, mask
  // 0x80.
  rows.push_back({"a full usage range with a huge count places only the call usages",
                  "05 0b 19 00 2a ff ff 75 01 97 ff ff ff ff 81 02", buttons(ControlBit{0, 4, 0x01}, ControlBit{0, 5, 0x80})});
  return rows;
}

TEST(HeadsetDescriptor, WalksEachFixtureToItsLayout) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The test parses the spaced hex text into bytes and compares whole layouts. On a mismatch it
    // prints both through PrintTo above.
    EXPECT_EQ(walk_descriptor(hex(c.descriptor)), c.expected);
  }
}


}  // namespace
}  // namespace selka::headset_hid
