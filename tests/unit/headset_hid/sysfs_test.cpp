// The real adapter's descriptor reader on a temporary sysfs tree, and the
// real adapter refusing what its enumeration does not list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/facilities.hpp"
#include "headset_hid/devices.hpp"
#include "platform/hid/hid.hpp"
#include "support/temp_home.hpp"

namespace selka::platform::hid {
namespace {

namespace fs = std::filesystem;

void write_descriptor(const fs::path& root, const std::string& node, const std::string& bytes) {
  const fs::path dir = root / "class/hidraw" / node / "device";
  fs::create_directories(dir);
  std::ofstream(dir / "report_descriptor", std::ios::binary) << bytes;
}

TEST(SysfsDescriptor, ReadsTheEnumeratedNodesFileAndNothingElse) {
  selka::testing::TempDir root("sysfs");
  write_descriptor(root.path(), "hidraw3", std::string("\x05\x0b\x09\x05", 4));
  write_descriptor(root.path(), "hidraw9", std::string(5000, '\x09'));
  write_descriptor(root.path(), "evil", "x");

  auto three = read_sysfs_report_descriptor(root.path().string(), "/dev/hidraw3");
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(*three, (std::vector<std::uint8_t>{0x05, 0x0b, 0x09, 0x05}));
  auto long_one = read_sysfs_report_descriptor(root.path().string(), "/dev/hidraw9");
  ASSERT_TRUE(long_one.has_value());
  EXPECT_EQ(long_one->size(), kMaxDescriptorBytes);

  for (const char* path : {"/dev/evil", "/dev/hidraw", "/dev/hidraw3x", "/dev/hidraw3/..", "../hidraw3/../evil",
                           "hidraw-1", ""}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(read_sysfs_report_descriptor(root.path().string(), path).has_value());
  }
  auto missing = read_sysfs_report_descriptor(root.path().string(), "/dev/hidraw4");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos) << missing.error();
}

TEST(HidapiAdapter, StartingAPathItDoesNotListOpensNothing) {
  // The real adapter, over whatever this machine has: /dev/null and a FIFO
  // are never headsets, so the start is refused before anything is opened
  // (an open of the FIFO for reading would block).
  selka::testing::TempDir dir("hidapi");
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  selka::platform::FacilitiesScope facilities(selka::platform::FacilitiesScope::altered(
      [&](selka::platform::Facilities& f) { f.hid = make_hidapi(dir.path().string()); }));
  for (const std::string& id : {std::string("/dev/null"), fifo.string()}) {
    auto r = selka::headset_hid::start_device(id);
    ASSERT_FALSE(r.has_value());
    // Without hidraw support in this environment the HID layer itself fails.
    if (r.error().starts_with("Could not open the HID subsystem")) GTEST_SKIP() << r.error();
    EXPECT_EQ(r.error(), selka::headset_hid::kUnknownDeviceError);
  }
}

}  // namespace
}  // namespace selka::platform::hid
