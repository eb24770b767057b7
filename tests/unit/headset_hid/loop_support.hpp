// A headset read loop on the virtual clock with the scripted fake device:
// the test plays the headset and the page, and reads the signals and the
// light reports the loop sent.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headset_hid/read_loop.hpp"
#include "hid_test_support.hpp"
#include "platform/hid/simulated.hpp"
#include "runtime/runtime.hpp"

namespace selka::headset_hid::testing {

inline constexpr const char* kPath = "/dev/hidraw7";

class SignalLog {
 public:
  void install() {
    set_signal_sink([this](std::string_view signal, std::string_view id) {
      std::lock_guard lock(m_);
      got_.push_back(std::string(signal) + "@" + std::string(id));
    });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m_);
    return std::exchange(got_, {});
  }
  std::size_t size() {
    std::lock_guard lock(m_);
    return got_.size();
  }

 private:
  std::mutex m_;
  std::vector<std::string> got_;
};

class FakeHeadsetTest : public ::testing::Test {
 public:
  void SetUp() override {
    clock = std::make_shared<runtime::VirtualClock>();
    runtime::set_clock(clock);
    fake = std::make_shared<platform::hid::SimulatedHid>();
    signals.install();
    (void)headset_set_indication({});
  }
  void TearDown() override {
    // Every loop the test left running ends before the clock goes.
    if (running) running->stop();
    (void)fake->wait_idle(kPath);  // a loop still starting reaches its wait first
    for (int i = 0; i < 4 && fake->open_handles(kPath) > 0; ++i) clock->advance(runtime::Duration(50));
    (void)fake->wait_open_handles_at_most(kPath, 0);
    if (loop.joinable()) loop.join();
    set_signal_sink({});
    runtime::set_clock(nullptr);
  }

  void plug(std::string_view descriptor = kTypicalHeadset) {
    platform::hid::DeviceInfo info;
    info.path = kPath;
    info.vendor_id = 0x1234;
    info.product_id = 0x00ab;
    info.usage_page = 0x0B;
    info.usage = 0x05;
    fake->plug(info, hex(descriptor));
  }

  // Opens the plugged device and runs a loop on it until its first read.
  void start_loop(std::string_view descriptor = kTypicalHeadset) {
    plug(descriptor);
    auto device = fake->open(kPath);
    ASSERT_TRUE(device.has_value());
    running = std::make_shared<RunningFlag>();
    const std::uint64_t waits = fake->waits(kPath);
    loop = std::thread(run_read_loop, std::move(*device), walk_descriptor(hex(descriptor)), std::string(kPath), running);
    (void)fake->wait_for_wait(kPath, waits);
    (void)fake->wait_idle(kPath);
  }

  // Moves the clock in steps of at most one read time-out, letting the
  // loop settle after each.
  void advance(int ms) {
    while (ms > 0) {
      const int step = std::min(ms, 50);
      clock->advance(runtime::Duration(step));
      (void)fake->wait_idle(kPath);
      ms -= step;
    }
  }

  // The headset sends a report with the buttons so; the loop handles it.
  void buttons(bool hook, bool mute) {
    hook_ = hook;
    mute_ = mute;
    fake->input(kPath, typical_input(hook, mute));
    (void)fake->wait_idle(kPath);
  }

  // The page sets an indication; the loop picks it up now (a report that
  // changes nothing wakes it).
  void indicate(HeadsetIndication ind) {
    (void)headset_set_indication(ind);
    buttons(hook_, mute_);
  }

  std::size_t signal_count() { return signals.size(); }

  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const auto& w : fake->writes(kPath)) {
      std::string s;
      for (auto b : w) s += (s.empty() ? "" : " ") + fmt_hex(b);
      out.push_back(s);
    }
    return out;
  }
  static std::string fmt_hex(std::uint8_t b) {
    const char* d = "0123456789abcdef";
    return {d[b >> 4], d[b & 15]};
  }

  std::shared_ptr<runtime::VirtualClock> clock;
  std::shared_ptr<platform::hid::SimulatedHid> fake;
  SignalLog signals;
  std::shared_ptr<RunningFlag> running;
  std::thread loop;
  bool hook_ = false;
  bool mute_ = false;
};

inline std::string sig(const char* s) { return std::string(s) + "@" + kPath; }

}  // namespace selka::headset_hid::testing
