#include "headset_hid/suppression.hpp"

#include <charconv>
#include <mutex>

#include "util/process.hpp"

namespace selka::headset_hid {

runtime::Poisonable<std::optional<HeadsetSession>> SESSION;

namespace {

// Read by the headset worker's start-up sweep, which may still run while
// the process runs its exit-time destructors: never destroyed.
std::mutex& tool_m = *new std::mutex;
std::string& tool_override = *new std::string;

std::string tool_path() {
  std::lock_guard lock(tool_m);
  return tool_override.empty() ? std::string(kHidutilPath) : tool_override;
}

// The source key code of a usage: page in the upper 32 bits.
std::uint64_t source_code(const UsagePair& p) {
  return (static_cast<std::uint64_t>(p.first) << 32) | p.second;
}

// "0x" and lower-case hexadecimal digits without leading zeros.
std::string hex(std::uint64_t n) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, n, 16).ptr;
  return "0x" + std::string(digits, end);
}

}  // namespace

std::vector<std::string> suppression_arguments(std::uint16_t vendor_id, std::uint16_t product_id,
                                               const std::vector<UsagePair>& usages) {
  std::string entries;
  for (const auto& p : usages) {
    if (!entries.empty()) entries += ',';
    entries += R"({"HIDKeyboardModifierMappingSrc":)" + hex(source_code(p)) + R"(,"HIDKeyboardModifierMappingDst":0x0})";
  }
  return {"property", "--matching", R"({"VendorID":)" + hex(vendor_id) + R"(,"ProductID":)" + hex(product_id) + "}",
          "--set", R"({"UserKeyMapping":[)" + entries + "]}"};
}

void set_event_system_suppression(std::uint16_t vendor_id, std::uint16_t product_id,
                                  const std::vector<UsagePair>& usages) {
  std::vector<std::string> argv{tool_path()};
  for (auto& a : suppression_arguments(vendor_id, product_id, usages)) argv.push_back(std::move(a));
  // The tool reads nothing of ours and prints nothing into our output: it
  // runs while a headset command, or the exit, waits for it.
  (void)util::run_collecting_output(argv);
}

std::optional<DeviceIds> suppressed_device() {
  auto session = SESSION.lock();
  if (!*session) return std::nullopt;
  return (*session)->device_ids;
}

void set_hidutil_path(std::string path) {
  std::lock_guard lock(tool_m);
  tool_override = std::move(path);
}

}  // namespace selka::headset_hid
