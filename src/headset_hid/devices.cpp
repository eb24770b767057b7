/*
 * Lists, starts and stops headsets through the HID layer of the current platform facilities. A
 * listing enumerates devices and keeps those with the Telephony/Headset usage. Starting always
 * stops any current session first. It then enumerates again, opens the chosen headset, walks its
 * descriptor and stores a new session in SESSION. Next it takes the call keys from the system and
 * hands the device to a reader thread made by the configurable ThreadStart. Each later step of a
 * failed start undoes the earlier ones, and stop_device undoes a running session.
 */
#include "headset_hid/devices.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "headset_hid/descriptor.hpp"
#include "headset_hid/read_loop.hpp"
#include "platform/facilities.hpp"
#include "runtime/runtime.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace selka::headset_hid {

// The first two are the input usages the layout reads as hook switch and phone mute.
const std::vector<UsagePair> kSuppressedUsages{{0x0B, 0x20}, {0x0B, 0x2F}, {0x0C, 0xCF}};

namespace {

// The pause before a single second attempt at opening the headset.
constexpr auto kReopenPause = std::chrono::milliseconds(1500);

// The headset worker lives as long as the process and may still use these
// while the process runs its exit-time destructors, so they are never
// destroyed.
std::mutex& reader_start_m = *new std::mutex;
// Copied under reader_start_m by start_device, so a concurrent replacement never races the call.
ThreadStart& reader_start = *new ThreadStart(start_detached_thread);

// The product string as text when every code unit is a Unicode scalar
// value and something other than white space is left after trimming.
std::optional<std::string> product_name(const std::optional<std::u32string>& units) {
  if (!units) return std::nullopt;
  std::string out;
  for (char32_t c : *units) {
    // Anything above U+10FFFF or in the surrogate range rejects the whole name, so a lone 0xD800
    // makes the entry fall back to "Headset".
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    util::append_utf8(out, c);
  }
  // Trimming only tests for blank names; the string returned keeps its white space.
  if (util::trim_unicode_white_space(out).empty()) return std::nullopt;
  return out;
}

bool is_headset(const platform::hid::DeviceInfo& d) {
  return d.usage_page == kHeadsetUsagePage && d.usage == kHeadsetUsage;
}

Result<std::vector<platform::hid::DeviceInfo>> open_and_enumerate(platform::hid::Hid& h) {
  // init and enumerate failures get the same prefix.
  auto wrap = [](const std::string& e) { return fmt::format("Could not open the HID subsystem: {}", e); };
  if (auto ok = h.init(); !ok) return fail(wrap(ok.error()));
  auto all = h.enumerate();
  if (!all) return fail(wrap(all.error()));
  return all;
}

}  // namespace

std::shared_ptr<platform::hid::Hid> hid() { return platform::facilities()->hid; }

void set_reader_thread_start(ThreadStart start) {
  std::lock_guard lock(reader_start_m);
  // An empty function restores the default detached-thread start.
  reader_start = start ? std::move(start) : ThreadStart(start_detached_thread);
}

std::string device_id_of(std::string_view path) { return json::utf8_lossy(path); }

Result<std::vector<HeadsetHidDevice>> list_devices() {
  auto h = hid();
  auto all = open_and_enumerate(*h);
  if (!all) return std::unexpected(all.error());
  std::vector<HeadsetHidDevice> out;
  for (const auto& d : *all)
    if (is_headset(d)) out.push_back({device_id_of(d.path), product_name(d.product).value_or("Headset")});
  // The sort is stable and unique drops only neighbours, so [A id1, B id2, C id1] keeps both id1
  // entries.
  std::ranges::stable_sort(out, {}, &HeadsetHidDevice::name);
  auto dup = std::ranges::unique(out, {}, &HeadsetHidDevice::id);
  out.erase(dup.begin(), dup.end());
  return out;
}

Status stop_device() {
  auto session = SESSION.lock();
  if (session.poisoned()) return fail("Headset state is unavailable");
  // Moving from an optional leaves it engaged, so the following reset is what leaves the slot
  // empty.
  std::optional<HeadsetSession> taken = std::move(*session);
  session->reset();
  // With no session there is nothing to undo, so repeated stops succeed.
  if (!taken) return {};
  taken->running->stop();
  // Keys are given back only for the vendor and product pair this session suppressed.
  if (taken->device_ids) set_event_system_suppression(taken->device_ids->vendor_id, taken->device_ids->product_id, {});
  return {};
}

Status start_device(std::string device_id) {
  // Any earlier session is gone before a new start, so a start that fails later leaves none
  // running.
  if (auto stopped = stop_device(); !stopped) return stopped;
  auto h = hid();
  auto all = open_and_enumerate(*h);
  if (!all) return std::unexpected(all.error());
  // Tested after enumeration, so a failure to open the HID layer is reported ahead of a bad id.
  if (device_id.find('\0') != std::string::npos) return fail("Device path is not a valid C string");

  // Only a headset of this enumeration is ever opened, by its own path: the
  // HID layer opens any node it is given before it looks at it.
  auto entry = std::ranges::find_if(*all, [&](const platform::hid::DeviceInfo& d) {
    return is_headset(d) && device_id_of(d.path) == device_id;
  });
  if (entry == all->end()) return fail(std::string(kUnknownDeviceError));
  const std::string path = entry->path;
  const DeviceIds ids{entry->vendor_id, entry->product_id};

  auto opened = h->open(path);
  if (!opened) {
    // One retry after 1.5 s; a second failure is returned with its error.
    runtime::clock().sleep_for(kReopenPause);
    opened = h->open(path);
  }
  if (!opened) return fail(fmt::format("Could not open the headset: {}", opened.error()));
  std::unique_ptr<platform::hid::Device> device = std::move(*opened);

  auto descriptor = device->report_descriptor();
  if (!descriptor) return fail(fmt::format("Could not read the headset's report descriptor: {}", descriptor.error()));
  CallControlLayout layout = walk_descriptor(*descriptor);
  // Lights alone are not enough: at least one input button is needed.
  if (!layout.hook_switch && !layout.phone_mute) return fail("This device reports no call-control buttons");
  if (auto blocking = device->set_nonblocking(false); !blocking)
    return fail(fmt::format("Could not configure the headset: {}", blocking.error()));

  auto running = std::make_shared<RunningFlag>();
  {
    auto session = SESSION.lock();
    if (session.poisoned()) return fail("Headset state is unavailable");
    *session = HeadsetSession{ids, running};
  }
  set_event_system_suppression(ids.vendor_id, ids.product_id, kSuppressedUsages);

  ThreadStart start;
  {
    std::lock_guard lock(reader_start_m);
    start = reader_start;
  }
  int rc = 0;
  try {
    // The device moves into the thread body, while device_id is copied because it is used again
    // later.
    rc = start(nullptr, [device = std::move(device), layout = std::move(layout), device_id, running]() mutable {
      run_read_loop(std::move(device), std::move(layout), std::move(device_id), std::move(running));
    });
  } catch (const std::bad_alloc&) {
    // An allocation failure is folded into the same error path as a thread-creation error code.
    rc = ENOMEM;
  }
  if (rc != 0) {
    // Nothing reads the headset: undo the start. The device went with the
    // thread's body.
    running->stop();
    {
      // Unlike the other locks here, this one does not check for poisoning before resetting the
      // slot.
      auto session = SESSION.lock();
      session->reset();
    }
    set_event_system_suppression(ids.vendor_id, ids.product_id, {});
    return fail(fmt::format("Could not start the headset reader: {}", util::os_error_text(rc)));
  }
  return {};
}

void clear_stale_event_system_suppression() {
  auto h = hid();
  if (!h->init()) return;
  auto all = h->enumerate();
  if (!all) return;
  std::set<std::pair<std::uint16_t, std::uint16_t>> done;
  for (const auto& d : *all) {
    // Vendor id 0 is skipped, and the done set makes each vendor and product pair cleared only
    // once.
    if (!is_headset(d) || d.vendor_id == 0) continue;
    if (!done.insert({d.vendor_id, d.product_id}).second) continue;
    set_event_system_suppression(d.vendor_id, d.product_id, {});
  }
}

}  // namespace selka::headset_hid

const std::vector<selka::json::Field<selka::headset_hid::HeadsetHidDevice>>&
selka::json::RecordSpec<selka::headset_hid::HeadsetHidDevice>::fields() {
  using selka::headset_hid::HeadsetHidDevice;
  // JSON keys "id" and "name", built once on first use.
  static const std::vector<Field<HeadsetHidDevice>> f{field("id", &HeadsetHidDevice::id),
                                                      field("name", &HeadsetHidDevice::name)};
  return f;
}
