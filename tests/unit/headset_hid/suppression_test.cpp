// The tool arguments that give a headset's keys back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headset_hid/suppression.hpp"

namespace selka::headset_hid {
namespace {

TEST(HeadsetSuppression, ArgumentsNameTheDeviceAndTheMappedUsages) {
  const std::vector<UsagePair> call_keys{{0x0B, 0x20}, {0x0B, 0x2F}, {0x0C, 0xCF}};
  EXPECT_EQ(suppression_arguments(0x1234, 0x00ab, call_keys),
            (std::vector<std::string>{
                "property", "--matching", R"({"VendorID":0x1234,"ProductID":0xab})", "--set",
                R"({"UserKeyMapping":[{"HIDKeyboardModifierMappingSrc":0xb00000020,"HIDKeyboardModifierMappingDst":0x0},)"
                R"({"HIDKeyboardModifierMappingSrc":0xb0000002f,"HIDKeyboardModifierMappingDst":0x0},)"
                R"({"HIDKeyboardModifierMappingSrc":0xc000000cf,"HIDKeyboardModifierMappingDst":0x0}]})"}));
  EXPECT_EQ(suppression_arguments(0x0001, 0x000a, {}),
            (std::vector<std::string>{"property", "--matching", R"({"VendorID":0x1,"ProductID":0xa})", "--set",
                                      R"({"UserKeyMapping":[]})"}));
  EXPECT_EQ(suppression_arguments(0, 0xffff, {})[2], R"({"VendorID":0x0,"ProductID":0xffff})");
}

TEST(HeadsetSuppression, AMissingToolIsIgnored) {
  set_hidutil_path("/nonexistent/hidutil");
  set_event_system_suppression(0x1234, 0xab, {});  // returns, reports nothing
  set_hidutil_path("");
}

}  // namespace
}  // namespace selka::headset_hid
