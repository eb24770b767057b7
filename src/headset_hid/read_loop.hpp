// The read loop of a started headset: drives its call lights from the
// page's indication and turns its hook and mute buttons into
// "headset-signal" events to window main.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "headset_hid/descriptor.hpp"
#include "headset_hid/suppression.hpp"
#include "json/record.hpp"
#include "platform/hid/hid.hpp"
#include "runtime/sync.hpp"
#include "shell/shell.hpp"

namespace selka::headset_hid {

// The page's desired call state.
struct HeadsetIndication {
  bool isRinging = false;
  bool isOffHook = false;
  bool isMuted = false;
  bool isOnHold = false;
  bool operator==(const HeadsetIndication&) const = default;
};

// The last indication the page set; outlives headset sessions.
extern runtime::Poisonable<HeadsetIndication> DESIRED_INDICATION;
// Counts every set, so a loop knows when to pick the indication up again.
extern std::atomic<std::uint64_t> INDICATION_VERSION;

// Stores the indication for the running and every later read loop.
Status headset_set_indication(HeadsetIndication indication);

// Milliseconds on runtime::clock(), counted from the clock's epoch: only
// differences of two values are used.
std::uint64_t now_ms();

// Keeps the application handle that signals go through (set once).
void set_app(const shell::ShellHandle& app);
// Sends one "headset-signal" {"deviceId","signal"} to window main; nothing
// before set_app.
void emit_signal(std::string_view signal, std::string_view device_id);
// Tests receive the signals here instead (an empty function restores the
// application).
void set_signal_sink(std::function<void(std::string_view signal, std::string_view device_id)> sink);

// One output report as written: the report id byte (0 for a device without
// numbered reports), then the report's data.
struct LightReport {
  std::uint8_t report_id = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const LightReport&) const = default;
};

// Makes a zero-filled report of n bytes; may throw std::bad_alloc.
using ReportAllocator = std::function<std::vector<std::uint8_t>(std::size_t n)>;

// The light reports for an indication, in ascending report id. A report
// whose buffer cannot be allocated is left out.
std::vector<LightReport> build_light_reports(const CallControlLayout& layout, const HeadsetIndication& indication,
                                             const ReportAllocator& allocate = {});

// The read thread's whole body. Ends when the running flag is cleared or
// the device fails ("disconnected"); closes the device either way.
void run_read_loop(std::unique_ptr<platform::hid::Device> device, CallControlLayout layout, std::string device_id,
                   std::shared_ptr<RunningFlag> running);

}  // namespace selka::headset_hid

template <>
struct selka::json::RecordSpec<selka::headset_hid::HeadsetIndication> {
  static constexpr std::string_view name = "HeadsetIndication";
  static const std::vector<Field<selka::headset_hid::HeadsetIndication>>& fields();
};
