// A scripted stand-in for the HID layer, for tests and selka-harness: the
// system side plugs devices with their descriptor bytes and names, makes
// buttons send input reports, makes reads, writes or opens fail, unplugs,
// and reads back what the program opened and wrote. Reads wait on
// runtime::clock(), so a virtual clock decides when a read times out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid/hid.hpp"
#include "platform/simulator.hpp"

namespace selka::platform::hid {

class SimulatedHid final : public Hid, public Simulator {
 public:
  SimulatedHid();
  ~SimulatedHid() override;

  Status init() override;
  Result<std::vector<DeviceInfo>> enumerate() override;
  Result<std::unique_ptr<Device>> open(const std::string& path) override;

  // ---- the system side ----
  // Adds one enumeration entry. Entries with the same path are one device;
  // the descriptor of the last plug of a path is the device's.
  void plug(DeviceInfo info, std::vector<std::uint8_t> descriptor);
  // Removes the device's entries; its open handles fail every read and
  // write from now on (a waiting read wakes at once). False when unknown.
  bool unplug(const std::string& path);
  // Queues one input report to every open handle of the device; the number
  // of handles that got it.
  std::size_t input(const std::string& path, std::vector<std::uint8_t> report);
  // Handles opened from now on answer every read with these reports, one
  // after another and round again, without waiting (empty: normal reads).
  void set_endless_input(const std::string& path, std::vector<std::vector<std::uint8_t>> reports);
  // From now on reads, writes, or setting the blocking mode of the device
  // fail with that text (nullopt: they work again).
  void fail_reads(const std::string& path, std::optional<std::string> error);
  void fail_writes(const std::string& path, std::optional<std::string> error);
  void fail_blocking_mode(const std::string& path, bool fail);
  // The next `times` opens of the path fail with the text.
  void fail_opens(const std::string& path, int times, std::string error);
  // init() fails while set.
  void fail_init(bool fail);

  // Every path open() was asked for, in order, refused ones included.
  std::vector<std::string> open_attempts();
  // The clock times (ms of runtime::clock() since its epoch) of those attempts.
  std::vector<std::int64_t> open_attempt_times();
  // Every output report written to the device, in order.
  std::vector<std::vector<std::uint8_t>> writes(const std::string& path);
  // Handles of the device not closed yet.
  std::size_t open_handles(const std::string& path);
  // How many times a read of the device began to wait for input.
  std::uint64_t waits(const std::string& path);

  // Waits (in real time, at most `limit`) until every open handle of the
  // device has taken its queued input and its reader waits again, or no
  // handle is open: the reports so far are handled. False on time-out.
  bool wait_idle(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until the count of waits passes `after`, or no handle is open.
  bool wait_for_wait(const std::string& path, std::uint64_t after,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until at most `count` handles of the device are open.
  bool wait_open_handles_at_most(const std::string& path, std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace selka::platform::hid
