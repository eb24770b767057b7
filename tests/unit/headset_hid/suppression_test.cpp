// The tool that keeps the system's own handling off a headset's keys: its
// arguments, and how its run is awaited and its failures ignored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "headset_hid/suppression.hpp"
#include "support/temp_home.hpp"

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

// The tool has run to its end, with the five arguments, when the call
// returns; a tool that is missing or fails is ignored: the call returns as
// usual and the program says nothing.
TEST(HeadsetSuppression, TheToolIsAwaitedAndItsFailuresIgnored) {
  selka::testing::TempDir dir("hidutil");
  const auto record = dir.path() / "arguments";
  const auto script = [&](const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  struct Case {
    std::string what, tool;
    std::optional<std::string> recorded;  // what the tool wrote down, if it ran
  };
  const std::vector<Case> cases = {
      {"missing", "/nonexistent/hidutil", std::nullopt},
      {"failing", script("failing", "exit 3"), std::nullopt},
      // Slow, so that a call that did not wait would return before the record.
      {"working", script("working", "sleep 0.3; printf '%s\\n' \"$@\" > '" + record.string() + "'"),
       "property\n--matching\n{\"VendorID\":0x1234,\"ProductID\":0xab}\n--set\n"
       "{\"UserKeyMapping\":[{\"HIDKeyboardModifierMappingSrc\":0xb00000020,\"HIDKeyboardModifierMappingDst\":0x0}]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(record);
    set_hidutil_path(c.tool);
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(set_event_system_suppression(0x1234, 0xab, {{0x0B, 0x20}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::ifstream in(record);
    const std::optional<std::string> recorded =
        in ? std::optional<std::string>(std::string(std::istreambuf_iterator<char>(in), {})) : std::nullopt;
    EXPECT_EQ(recorded, c.recorded);
  }
  set_hidutil_path("");
}

}  // namespace
}  // namespace selka::headset_hid
