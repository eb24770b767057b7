// The headsets the page can list, start and stop. Everything here runs on
// the headset worker (worker.hpp), one job at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "headset_hid/suppression.hpp"
#include "headset_hid/worker.hpp"
#include "json/record.hpp"
#include "platform/hid/hid.hpp"

namespace selka::headset_hid {

// A headset interface: Telephony page, Headset usage.
inline constexpr std::uint16_t kHeadsetUsagePage = 0x0B;
inline constexpr std::uint16_t kHeadsetUsage = 0x05;

// The keys kept from the system while a headset is monitored.
extern const std::vector<UsagePair> kSuppressedUsages;

inline constexpr std::string_view kUnknownDeviceError = "Could not open the headset: no connected headset has this id";

// One entry of the device list: the enumerated path as text (invalid UTF-8
// shown as U+FFFD) and the product name, or "Headset".
struct HeadsetHidDevice {
  std::string id;
  std::string name;
  bool operator==(const HeadsetHidDevice&) const = default;
};

// The HID layer of the facilities in force.
std::shared_ptr<platform::hid::Hid> hid();

// How the read thread is started (tests make it fail).
void set_reader_thread_start(ThreadStart start);

// The page's text for an enumerated path.
std::string device_id_of(std::string_view path);

// The listed headsets, sorted by name bytes, consecutive equal ids dropped.
Result<std::vector<HeadsetHidDevice>> list_devices();
// Takes the session out, clears its running flag and gives its keys back.
Status stop_device();
// Opens the listed headset with that id and starts monitoring it.
Status start_device(std::string device_id);
// Start-up sweep: gives back the keys of every headset present (once per
// vendor and product id pair, vendor id 0 skipped).
void clear_stale_event_system_suppression();

}  // namespace selka::headset_hid

template <>
struct selka::json::RecordSpec<selka::headset_hid::HeadsetHidDevice> {
  static constexpr std::string_view name = "HeadsetHidDevice";
  static const std::vector<Field<selka::headset_hid::HeadsetHidDevice>>& fields();
};
