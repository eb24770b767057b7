// HID devices as the headset code sees them: a list of what is plugged in,
// opening one by the path the list gave, blocking reads with a time-out,
// output reports and the report descriptor. The real adapter runs on
// hidapi's hidraw backend; tests and selka-harness use the scripted simulator of
// simulated.hpp behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace selka::platform::hid {

// The most report descriptor bytes read: the size of the HID layer's buffer.
inline constexpr std::size_t kMaxDescriptorBytes = 4096;

// One enumerated top-level usage of a device. A device with several
// collections is listed once per usage pair, each time with its path.
struct DeviceInfo {
  std::string path;  // bytes as the HID layer gives them, not always UTF-8
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  // The product string's code units as the HID layer gives them; none when
  // the device reports none.
  std::optional<std::u32string> product;
};

// An open device. Only one thread uses a handle at a time.
class Device {
 public:
  virtual ~Device() = default;
  // Blocking (false) or non-blocking reads. Error: "Can not set blocking mode to '...'".
  virtual Status set_nonblocking(bool nonblocking) = 0;
  // Reads one input report into buf, waiting at most timeout_ms; 0 when
  // nothing came in time. Error: the HID layer's description.
  virtual Result<std::size_t> read_timeout(std::span<std::uint8_t> buf, int timeout_ms) = 0;
  // Writes one output report (report id byte first); the bytes written.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> report) = 0;
  // The device's report descriptor, at most kMaxDescriptorBytes.
  virtual Result<std::vector<std::uint8_t>> report_descriptor() = 0;
  // Gives the device up; later calls fail. The destructor closes too.
  virtual void close() = 0;
};

class Hid {
 public:
  virtual ~Hid() = default;
  // Makes the HID layer ready; once it has succeeded it is not tried again.
  // Error: "Failed to initialize hidapi".
  virtual Status init() = 0;
  // Every present device (any vendor, any product), afresh each call.
  virtual Result<std::vector<DeviceInfo>> enumerate() = 0;
  // Opens the device at that path, read-write. Callers pass only paths of
  // the current enumeration: the HID layer opens whatever node it is given.
  virtual Result<std::unique_ptr<Device>> open(const std::string& path) = 0;
};

// The real adapter: hidapi over hidraw, with the report descriptor read from
// sysfs under sysfs_root (hidapi 0.13 has no call for it).
std::shared_ptr<Hid> make_hidapi(std::string sysfs_root = "/sys");

// The report descriptor of the hidraw node that an enumerated path names:
// <sysfs_root>/class/hidraw/<node>/device/report_descriptor, where <node> is
// the path's last component and must be "hidraw" and decimal digits. At
// most kMaxDescriptorBytes are read; a longer descriptor is cut there.
Result<std::vector<std::uint8_t>> read_sysfs_report_descriptor(std::string_view sysfs_root,
                                                              std::string_view device_path);

// "hidapi error: TEXT", or "hidapi error: (could not get error message)"
// without a text.
std::string hidapi_error(const std::optional<std::string>& text);

}  // namespace selka::platform::hid
