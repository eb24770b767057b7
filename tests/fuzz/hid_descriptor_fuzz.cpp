// Fuzz target for the headset's report-descriptor walk: any bytes (as many
// as the HID layer hands over) are walked, and the light reports of the
// resulting layout are built. Invariants: no crash, no single allocation
// beyond a bound set by the input's size, light buffers within the report
// cap, and a layout that points only inside the capped reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>

#include "headset_hid/descriptor.hpp"
#include "headset_hid/read_loop.hpp"
#include "platform/hid/hid.hpp"

namespace {

// Every allocation of the walk stays below this: its only growing store is
// the list of usages, at most one per descriptor byte.
constexpr std::size_t kAllocationCap = 64 * 1024;
bool armed = false;

void check(bool ok) {
  if (!ok) std::abort();
}

void* allocate(std::size_t n) {
  check(!armed || n <= kAllocationCap);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void check_bit(const std::optional<selka::headset_hid::ControlBit>& b) {
  if (!b) return;
  check(b->byte_index < selka::headset_hid::kMaxReportBytes);
  check(b->mask != 0 && (b->mask & (b->mask - 1)) == 0);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selka::headset_hid;
  const std::span<const std::uint8_t> bytes(data, std::min(size, selka::platform::hid::kMaxDescriptorBytes));
  armed = true;
  CallControlLayout layout = walk_descriptor(bytes);
  for (const auto& [id, n] : layout.output_report_lengths) check(n <= kMaxReportBytes);
  for (const auto* b : {&layout.hook_switch, &layout.phone_mute, &layout.led_off_hook, &layout.led_mute,
                        &layout.led_ring, &layout.led_hold})
    check_bit(*b);
  const HeadsetIndication all{.isRinging = true, .isOffHook = true, .isMuted = true, .isOnHold = true};
  auto reports = build_light_reports(layout, all, [](std::size_t n) {
    check(n >= 1 && n <= kMaxReportBytes);
    return std::vector<std::uint8_t>(n);
  });
  armed = false;
  for (const auto& r : reports) check(r.bytes.size() >= 2 && r.bytes.size() <= kMaxReportBytes + 1);
  return 0;
}
