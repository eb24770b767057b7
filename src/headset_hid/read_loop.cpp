/*
 * Keeps the page's desired call indication and runs the loop that serves one started headset.
 * headset_set_indication stores the indication and then bumps a version counter. The loop rereads
 * the indication whenever the version changes, writes the matching light reports and notes which
 * button states the page itself caused. In between it reads input reports with a short timeout and
 * decodes the hook and mute bits. It filters changes through a quiet start period and one-time
 * absorption of expected states, then sends signals to a test sink or to the application's main
 * window. The loop ends, closing the device, when its running flag is cleared or a read or write
 * fails.
 */
#include "headset_hid/read_loop.hpp"

#include <array>
#include <map>
#include <mutex>
#include <optional>

#include "config/window_labels.hpp"
#include "runtime/runtime.hpp"

namespace selka::headset_hid {

// The value is stored before the version is bumped with release order; the loop's acquire load of
// a new version then sees that value or a newer one.
runtime::Poisonable<HeadsetIndication> DESIRED_INDICATION;
std::atomic<std::uint64_t> INDICATION_VERSION{0};

namespace {

// This bounds how long the loop takes to notice a stop or a new indication.
constexpr int kReadTimeoutMs = 50;
constexpr std::size_t kReadBufferBytes = 64;
// Changes within 500 ms of the loop's start are tracked but never reported.
constexpr std::uint64_t kStartQuietMs = 500;
// An expected state is absorbed only within 2 s of the indication being picked up.
constexpr std::uint64_t kAbsorbWindowMs = 2000;
// A hook switch released within 400 ms of being pressed sends no "hook-switch-off": on at 1000 and
// off at 1300 gives 300 < 401.
constexpr std::uint64_t kShortestHookOnMs = 401;

std::mutex app_m;
std::optional<std::weak_ptr<shell::ShellCore>> app_slot;
std::function<void(std::string_view, std::string_view)> sink;

// Gives 0 instead of wrapping when the clock steps back.
std::uint64_t since(std::uint64_t later, std::uint64_t earlier) { return later >= earlier ? later - earlier : 0; }

enum class Expect { Off, On, Unknown };

// One button (hook switch or phone mute) as the loop remembers it.
struct Control {
  bool pressed = false;
  Expect expected = Expect::Unknown;
};

}  // namespace

Status headset_set_indication(HeadsetIndication indication) {
  {
    auto stored = DESIRED_INDICATION.lock();  // a poisoned value is replaced all the same
    *stored = indication;
  }
  INDICATION_VERSION.fetch_add(1, std::memory_order_release);
  return {};
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::clock().now().time_since_epoch()).count();
  // Time before the epoch counts as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void set_app(const shell::ShellHandle& app) {
  // Only the first handle is kept; later calls leave the slot unchanged.
  std::lock_guard lock(app_m);
  // Held weakly: the slot must not keep an ended application alive.
  if (!app_slot) app_slot = std::weak_ptr<shell::ShellCore>(app.core());
}

void set_signal_sink(std::function<void(std::string_view, std::string_view)> s) {
  std::lock_guard lock(app_m);
  sink = std::move(s);
}

void emit_signal(std::string_view signal, std::string_view device_id) {
  std::shared_ptr<shell::ShellCore> core;
  {
    std::lock_guard lock(app_m);
    if (sink) {
      // The sink runs with app_m held, so it must not call set_signal_sink or emit_signal itself.
      sink(signal, device_id);
      return;
    }
    // The strong reference is taken under the lock, and the event is sent after it is released; an
    // ended application gives a null core, and nothing is sent.
    if (app_slot) core = app_slot->lock();
  }
  if (!core) return;
  json::Value payload = json::Value::object();
  payload["deviceId"] = std::string(device_id);
  payload["signal"] = std::string(signal);
  (void)shell::ShellHandle(std::move(core))
      .send_window_event(config::kMainWindowLabel, "headset-signal", json::write_compact(payload));
}

std::vector<LightReport> build_light_reports(const CallControlLayout& layout, const HeadsetIndication& ind,
                                             const ReportAllocator& allocate) {
  const bool mute = ind.isOffHook && ind.isMuted;  // a muted call on hook lights nothing
  const std::array<std::pair<const std::optional<ControlBit>*, bool>, 4> lights{{
      {&layout.led_off_hook, ind.isOffHook},
      {&layout.led_ring, ind.isRinging},
      {&layout.led_mute, mute},
      {&layout.led_hold, ind.isOnHold},
  }};
  // A std::map, so the reports come out in ascending report id.
  std::map<std::uint8_t, std::optional<std::vector<std::uint8_t>>> reports;  // none: could not be allocated
  for (const auto& [field, on] : lights) {
    if (!*field) continue;
    const ControlBit& bit = **field;
    auto it = reports.find(bit.report_id);
    if (it == reports.end()) {
      auto len = layout.output_report_lengths.find(bit.report_id);
      // A report id with no Output item, or a recorded length of 0, still gets 1 byte.
      std::size_t n = len == layout.output_report_lengths.end() ? 1 : std::max<std::size_t>(len->second, 1);
      n = std::min(n, kMaxReportBytes);
      std::optional<std::vector<std::uint8_t>> buffer;
      try {
        buffer = allocate ? allocate(n) : std::vector<std::uint8_t>(n);
        // An allocator result of the wrong size is replaced by n zero bytes.
        if (buffer->size() != n) buffer->assign(n, 0);
      } catch (const std::bad_alloc&) {
        buffer.reset();  // this report is skipped; the others are still written
      }
      it = reports.emplace(bit.report_id, std::move(buffer)).first;
    }
    // A light whose byte lies past the buffer, or whose buffer failed, is skipped.
    if (!it->second || bit.byte_index >= it->second->size()) continue;
    std::uint8_t& byte = (*it->second)[bit.byte_index];
    // With mask 0x04, byte 0x01 becomes 0x05 when on and 0x01 when off.
    byte = on ? (byte | bit.mask) : (byte & static_cast<std::uint8_t>(~bit.mask));
  }
  std::vector<LightReport> out;
  for (auto& [id, data] : reports) {
    if (!data) continue;
    LightReport r{id, {}};
    try {
      // Reserving first means the push and insert that follow cannot throw after part of the
      // report is built.
      r.bytes.reserve(data->size() + 1);
    } catch (const std::bad_alloc&) {
      continue;
    }
    // The id byte is prepended even when it is 0.
    r.bytes.push_back(id);
    r.bytes.insert(r.bytes.end(), data->begin(), data->end());
    out.push_back(std::move(r));
  }
  return out;
}

void run_read_loop(std::unique_ptr<platform::hid::Device> device, CallControlLayout layout, std::string device_id,
                   std::shared_ptr<RunningFlag> running) {
  const std::uint64_t loop_start = now_ms();
  // Numbered reports are assumed when either input button has a nonzero report id; then the first
  // byte of every read is taken as the id.
  const bool numbered = (layout.hook_switch && layout.hook_switch->report_id != 0) ||
                        (layout.phone_mute && layout.phone_mute->report_id != 0);
  // Every exit path goes through end, so the device is always closed.
  auto end = [&] { device->close(); };
  if (!running->is_running()) return end();

  // Each signal goes out only while this loop's session still runs.
  auto emit = [&](std::string_view signal) {
    running->emit_while_running([&] { emit_signal(signal, device_id); });
  };
  auto end_on_error = [&] {
    // The running flag is cleared and "disconnected" is sent through running, then the device is
    // closed.
    running->fail_and_emit([&] { emit_signal("disconnected", device_id); });
    end();
  };

  // Empty at first, so the first pass always writes the lights.
  std::optional<std::uint64_t> seen_version;
  std::uint64_t pickup_time = 0;
  Control hook, mute;
  std::uint64_t hook_on_since = 0;
  std::array<std::uint8_t, kReadBufferBytes> buf{};

  // The change rule for one control and one report; true when reported.
  auto change = [&](Control& c, bool pressed, std::uint64_t now, bool is_hook) {
    if (pressed == c.pressed) return false;
    c.pressed = pressed;
    // Press times are recorded even in the quiet period, for the 401 ms rule.
    if (is_hook && pressed) hook_on_since = now;
    if (since(now, loop_start) < kStartQuietMs) return false;
    const Expect state = pressed ? Expect::On : Expect::Off;
    // A change is reported when nothing is expected, when it differs from what is expected, or
    // when pickup was 2 s or more ago. For example, after the page sets off-hook, a press 300 ms
    // later is absorbed once.
    if (c.expected == Expect::Unknown || c.expected != state || since(now, pickup_time) >= kAbsorbWindowMs)
      return true;
    c.expected = Expect::Unknown;  // the page's own change: absorbed once
    return false;
  };
  auto pressed_in = [](const ControlBit& bit, std::span<const std::uint8_t> data) {
    return bit.byte_index < data.size() && (data[bit.byte_index] & bit.mask) != 0;
  };

  for (;;) {
    const std::uint64_t version = INDICATION_VERSION.load(std::memory_order_acquire);
    if (!seen_version || *seen_version != version) {
      HeadsetIndication ind;
      {
        auto stored = DESIRED_INDICATION.lock();
        ind = *stored;
      }
      pickup_time = now_ms();
      // Every pickup resets both expectations, even when the indication is unchanged.
      hook.expected = ind.isOffHook ? Expect::On : Expect::Off;
      mute.expected = ind.isOffHook && ind.isMuted ? Expect::On : Expect::Off;
      for (const LightReport& r : build_light_reports(layout, ind))
        if (!device->write(r.bytes)) return end_on_error();
      seen_version = version;
    }

    auto n = device->read_timeout(buf, kReadTimeoutMs);
    if (!n) return end_on_error();
    if (*n > 0) {
      const std::uint8_t report_id = numbered ? buf[0] : 0;
      std::span<const std::uint8_t> data(buf.data(), *n);
      // The id byte is dropped so that byte_index lines up with the descriptor's data bytes.
      if (numbered) data = data.subspan(1);
      const std::uint64_t now = now_ms();
      std::optional<std::string_view> hook_signal, mute_signal;
      if (layout.hook_switch && layout.hook_switch->report_id == report_id) {
        const bool on = pressed_in(*layout.hook_switch, data);
        if (change(hook, on, now, true)) {
          if (on) hook_signal = "hook-switch-on";
          else if (since(now, hook_on_since) >= kShortestHookOnMs) hook_signal = "hook-switch-off";
        }
      }
      if (layout.phone_mute && layout.phone_mute->report_id == report_id) {
        const bool down = pressed_in(*layout.phone_mute, data);
        // Only a mute press sends "mute-toggle"; a release is tracked but sends nothing.
        if (change(mute, down, now, false) && down) mute_signal = "mute-toggle";
      }
      // When one report changes both buttons, the hook signal is sent first.
      if (hook_signal) emit(*hook_signal);
      if (mute_signal) emit(*mute_signal);
    }
    // Checked after every read or timeout, so a stop takes effect within about one read timeout.
    if (!running->is_running()) return end();
  }
}

}  // namespace selka::headset_hid

const std::vector<selka::json::Field<selka::headset_hid::HeadsetIndication>>&
selka::json::RecordSpec<selka::headset_hid::HeadsetIndication>::fields() {
  using selka::headset_hid::HeadsetIndication;
  // The JSON keys are the page's camelCase field names, built once on first use.
  static const std::vector<Field<HeadsetIndication>> f{
      field("isRinging", &HeadsetIndication::isRinging), field("isOffHook", &HeadsetIndication::isOffHook),
      field("isMuted", &HeadsetIndication::isMuted), field("isOnHold", &HeadsetIndication::isOnHold)};
  return f;
}
