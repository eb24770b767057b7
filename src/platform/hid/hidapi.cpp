// The real HID adapter: hidapi's hidraw backend, with the report descriptor
// read from sysfs.
#include <hidapi/hidapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>

#include "platform/hid/hid.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace selka::platform::hid {

namespace {

// hidapi's wide texts (UTF-32 on Linux) as UTF-8; a code unit that is no
// Unicode scalar value becomes U+FFFD.
std::string utf8_of(const wchar_t* w) {
  // Stops at the first zero unit, so an empty text gives an empty string.
  std::string out;
  for (; *w; ++w) {
    auto c = static_cast<std::uint32_t>(*w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    util::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// Takes a handle's last error; open() passes nullptr because no handle exists yet. A null text
// becomes the fixed placeholder message.
std::string last_error(hid_device* dev) {
  const wchar_t* w = hid_error(dev);
  return hidapi_error(w ? std::optional(utf8_of(w)) : std::nullopt);
}

// Owns the hid_device until close(). The path and sysfs root are kept so that report_descriptor()
// can find the sysfs file.
class HidapiDevice final : public Device {
 public:
  HidapiDevice(hid_device* dev, std::string path, std::string sysfs_root)
      : dev_(dev), path_(std::move(path)), sysfs_root_(std::move(sysfs_root)) {}
  // Dropping the unique_ptr releases the node even when close() was never called.
  ~HidapiDevice() override { close(); }

  Status set_nonblocking(bool nonblocking) override {
    // A closed handle fails with the same text as a refused mode change.
    if (!dev_ || hid_set_nonblocking(dev_, nonblocking ? 1 : 0) != 0)
      return fail(std::string("Can not set blocking mode to '") + (nonblocking ? "non-blocking" : "blocking") + "'");
    return {};
  }

  Result<std::size_t> read_timeout(std::span<std::uint8_t> buf, int timeout_ms) override {
    if (!dev_) return fail(hidapi_error("device closed"));
    // hid_read_timeout gives the length, 0 on time-out, or a negative value on error. A negative
    // value becomes the handle's error text before any cast to size_t.
    int n = hid_read_timeout(dev_, buf.data(), buf.size(), timeout_ms);
    if (n < 0) return fail(last_error(dev_));
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t> write(std::span<const std::uint8_t> report) override {
    if (!dev_) return fail(hidapi_error("device closed"));
    int n = hid_write(dev_, report.data(), report.size());
    if (n < 0) return fail(last_error(dev_));
    return static_cast<std::size_t>(n);
  }

  // Reads sysfs by the path, not through the hidapi handle.
  Result<std::vector<std::uint8_t>> report_descriptor() override {
    return read_sysfs_report_descriptor(sysfs_root_, path_);
  }

  void close() override {
    if (dev_) hid_close(dev_);
    // Nulling dev_ makes a second close a no-op and sends later calls down the closed branch.
    dev_ = nullptr;
  }

 private:
  hid_device* dev_;
  std::string path_;
  std::string sysfs_root_;
};

class HidapiHid final : public Hid {
 public:
  explicit HidapiHid(std::string sysfs_root) : sysfs_root_(std::move(sysfs_root)) {}

  Status init() override {
    // hid_init is called until it succeeds once, never again after that.
    std::lock_guard lock(m_);
    if (ready_) return {};
    // ready_ stays false on failure, so the next enumerate() or open() tries hid_init again.
    if (hid_init() != 0) return fail("Failed to initialize hidapi");
    ready_ = true;
    return {};
  }

  Result<std::vector<DeviceInfo>> enumerate() override {
    // Listing and opening call init() first, so callers need not call it; its error passes through
    // unchanged.
    if (auto ok = init(); !ok) return std::unexpected(ok.error());
    std::vector<DeviceInfo> out;
    // Vendor and product 0 ask for every device. The returned linked list is walked by next and
    // freed once all rows have been copied.
    hid_device_info* all = hid_enumerate(0, 0);
    for (hid_device_info* d = all; d; d = d->next) {
      DeviceInfo info;
      // A null path is stored as an empty string, and the entry is still listed.
      info.path = d->path ? d->path : "";
      info.vendor_id = d->vendor_id;
      info.product_id = d->product_id;
      info.usage_page = d->usage_page;
      info.usage = d->usage;
      if (d->product_string) {
        std::u32string units;
        // Unlike utf8_of, the units are copied raw, and invalid values are not replaced.
        for (const wchar_t* w = d->product_string; *w; ++w) units += static_cast<char32_t>(*w);
        info.product = std::move(units);
      }
      out.push_back(std::move(info));
    }
    hid_free_enumeration(all);
    return out;
  }

  Result<std::unique_ptr<Device>> open(const std::string& path) override {
    if (auto ok = init(); !ok) return std::unexpected(ok.error());
    hid_device* dev = hid_open_path(path.c_str());
    if (!dev) return fail(last_error(nullptr));
    // Copies of the path and sysfs root go into the handle, for reading the descriptor later.
    return std::make_unique<HidapiDevice>(dev, path, sysfs_root_);
  }

 private:
  std::mutex m_;
  bool ready_ = false;
  std::string sysfs_root_;
};

}  // namespace

// For example, "device closed" gives "hidapi error: device closed".
std::string hidapi_error(const std::optional<std::string>& text) {
  return "hidapi error: " + (text ? *text : std::string("(could not get error message)"));
}

Result<std::vector<std::uint8_t>> read_sysfs_report_descriptor(std::string_view sysfs_root,
                                                              std::string_view device_path) {
  // Only the last component of a listed path names the node; a path that
  // does not end in a hidraw node has no descriptor to read.
  std::string_view node = device_path.substr(device_path.rfind('/') + 1);
  // regex_match must match the whole node, so "hidraw3x" and "hidraw" fail. With no '/', rfind
  // gives npos, npos + 1 wraps to 0, and the whole path is the node.
  static const std::regex kNode("hidraw[0-9]+");
  if (!std::regex_match(node.begin(), node.end(), kNode))
    return fail("not a hidraw device: " + std::string(device_path));
  const std::string file =
      std::string(sysfs_root) + "/class/hidraw/" + std::string(node) + "/device/report_descriptor";
  auto text = util::read_file(file);
  // The error names the file and the OS error text, for example when the node's sysfs directory is
  // missing.
  if (!text) return fail(file + ": " + util::os_error_text(text.error()));
  // A 5000-byte file yields its first 4096 bytes; a shorter one is kept whole.
  const std::size_t n = std::min(text->size(), kMaxDescriptorBytes);
  return std::vector<std::uint8_t>(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(n));
}

std::shared_ptr<Hid> make_hidapi(std::string sysfs_root) { return std::make_shared<HidapiHid>(std::move(sysfs_root)); }

}  // namespace selka::platform::hid
