// The tool that keeps the system's own handling off a headset's keys: its
// arguments, how its run is awaited and its failures ignored, and how it
// runs beside the program: on input and output of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "headset_hid/suppression.hpp"
#include "support/temp_home.hpp"
#include "tool_support.hpp"

namespace selka::headset_hid {
namespace {

using namespace std::chrono_literals;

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

// This process's standard input and output, replaced for a while: input is
// a pipe that stays open and brings nothing (a program reading it waits
// until the pipe is closed), output goes to a file.
class RedirectedStreams {
 public:
  explicit RedirectedStreams(const std::filesystem::path& output) : output_(output) {
    std::cout.flush();
    std::fflush(stdout);
    saved_in_ = ::dup(0);
    saved_out_ = ::dup(1);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::dup2(ends[0], 0);
    ::close(ends[0]);
    silent_writer_ = ends[1];
    const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 1);
    ::close(file);
  }
  // Lets a reader of the input see its end.
  void close_input() {
    if (silent_writer_ >= 0) ::close(silent_writer_);
    silent_writer_ = -1;
  }
  ~RedirectedStreams() {
    close_input();
    std::fflush(stdout);
    ::dup2(saved_in_, 0);
    ::dup2(saved_out_, 1);
    ::close(saved_in_);
    ::close(saved_out_);
  }
  std::string output() const {
    std::ifstream in(output_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path output_;
  int saved_in_ = -1;
  int saved_out_ = -1;
  int silent_writer_ = -1;
};

TEST(HeadsetSuppression, TheToolReadsEmptyInputAndPrintsIntoAPipeOfItsOwn) {
  selka::testing::TempDir dir("hotkey-tool");
  testing::StandInTool tool(dir.path());
  // A descriptor the program holds without close-on-exec, as a library's
  // socket would be.
  const int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inheritable, 3);
  std::string printed;
  {
    RedirectedStreams streams(dir.path() / "our-output");
    std::promise<void> done;
    std::thread call([&] {
      set_event_system_suppression(0x1234, 0x00ab, {{0x0B, 0x20}});
      done.set_value();
    });
    const bool returned = done.get_future().wait_for(60s) == std::future_status::ready;
    streams.close_input();  // a tool that waits on our input gets its end now
    call.join();
    printed = streams.output();
    EXPECT_TRUE(returned) << "the call waited for a tool that waited for the program's input";
  }
  ::close(inheritable);
  EXPECT_EQ(printed, "") << "the tool's lines reached the program's own output";

  const auto runs = tool.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("args"),
            R"(property|--matching|{"VendorID":0x1234,"ProductID":0xab}|--set|)"
            R"({"UserKeyMapping":[{"HIDKeyboardModifierMappingSrc":0xb00000020,"HIDKeyboardModifierMappingDst":0x0}]})");
  EXPECT_EQ(runs[0].at("stdin"), "0");
  const auto fds = testing::StandInTool::descriptors(runs[0].at("fds"));
  EXPECT_EQ(fds.size(), 3u) << runs[0].at("fds") << ": the tool holds descriptors the program opened";
  EXPECT_EQ(fds.count(0) ? fds.at(0) : "", "/dev/null");
  ASSERT_TRUE(fds.count(1) && fds.count(2));
  EXPECT_TRUE(fds.at(1).starts_with("pipe:")) << fds.at(1);
  EXPECT_EQ(fds.at(2), fds.at(1)) << "standard error is collected with standard output";
}

}  // namespace
}  // namespace selka::headset_hid
