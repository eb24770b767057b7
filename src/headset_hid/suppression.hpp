// The headset session as far as the exit needs it, and the system tool call
// that keeps the system's own HID handling off a headset's call keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sync.hpp"

namespace selka::headset_hid {

// The tool that holds per-device key mappings. Where it does not exist the
// start fails and is ignored like every other failure of the tool.
inline constexpr std::string_view kHidutilPath = "/usr/bin/hidutil";

struct DeviceIds {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool operator==(const DeviceIds&) const = default;
};

// The running flag that a headset session shares with its read loop. The
// loop sends its signals only through emit_while_running, and stop() waits
// for a send in progress: once stop() has returned, the loop of that session
// sends nothing more, even when a new session of the same headset starts at
// once.
class RunningFlag {
 public:
  bool is_running() const { return running_.load(std::memory_order_relaxed); }
  void stop() {
    std::lock_guard gate(gate_);
    running_.store(false, std::memory_order_relaxed);
  }
  // Runs send() only while the flag is set; true when it ran.
  template <class F>
  bool emit_while_running(F&& send) {
    std::lock_guard gate(gate_);
    if (!is_running()) return false;
    send();
    return true;
  }
  // A failed device: clears the flag and runs send() when the flag was still
  // set (a stopped session reports nothing).
  template <class F>
  void fail_and_emit(F&& send) {
    std::lock_guard gate(gate_);
    if (!is_running()) return;
    running_.store(false, std::memory_order_relaxed);
    send();
  }

 private:
  std::atomic<bool> running_{true};
  std::mutex gate_;
};

// The running headset session. device_ids is present exactly when the
// session applied the suppression for that device.
struct HeadsetSession {
  std::optional<DeviceIds> device_ids;
  std::shared_ptr<RunningFlag> running = std::make_shared<RunningFlag>();
};

extern runtime::Poisonable<std::optional<HeadsetSession>> SESSION;

// (usage page, usage)
using UsagePair = std::pair<std::uint16_t, std::uint16_t>;

// The tool's five arguments (after the program path) for one device.
std::vector<std::string> suppression_arguments(std::uint16_t vendor_id, std::uint16_t product_id,
                                               const std::vector<UsagePair>& usages);

// Maps the listed usages of the device to nothing; an empty list gives the
// keys back to the system. Waits for the tool, which gets empty standard
// input; its output is collected and dropped, and every failure is ignored.
// Runs on the caller's thread.
void set_event_system_suppression(std::uint16_t vendor_id, std::uint16_t product_id,
                                  const std::vector<UsagePair>& usages);

// The ids of the running session's suppressed device, read under the session
// lock (a poisoned lock is read as it is); none without a session or when the
// session applied no suppression.
std::optional<DeviceIds> suppressed_device();

// Tests point the tool at a stand-in; an empty text restores kHidutilPath.
void set_hidutil_path(std::string path);

}  // namespace selka::headset_hid
