/*
 * Simulates the HID layer in memory. One shared State, guarded by a single mutex and condition
 * variable, holds every device keyed by path, and each open() adds a Handle with its own input
 * queue. The system-side calls (plug, input, unplug, fail_*) change that State and notify the
 * condition variable. Device handles read the same State, and the wait_* helpers block on the
 * condition variable until their predicate holds. Handles keep the State alive through a
 * shared_ptr, while a read's timer holds it only weakly.
 */
#include "platform/hid/simulated.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "runtime/runtime.hpp"

namespace selka::platform::hid {

namespace {

// Milliseconds of runtime::clock() since its epoch, so under a virtual clock the recorded open
// times follow virtual time.
std::int64_t clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(runtime::clock().now().time_since_epoch()).count();
}

}  // namespace

// Per-open state: queue holds reports from input() not yet read, endless is the device's
// round-robin list copied at open, closed is set by close() and never cleared, waiting is true
// while a read blocks for input.
struct Handle {
  std::deque<std::vector<std::uint8_t>> queue;
  std::vector<std::vector<std::uint8_t>> endless;
  std::size_t next_endless = 0;
  bool closed = false;
  bool waiting = false;
};

// Per-path device. handles keeps every handle ever opened, closed ones included, so counts of open
// handles filter on closed; waits sums blocking waits over all handles.
struct SimulatedDevice {
  std::vector<DeviceInfo> entries;
  std::vector<std::uint8_t> descriptor;
  bool plugged = false;
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  bool blocking_mode_fails = false;
  // Lowered by each open that reaches the check; zero or negative lets opens succeed.
  int open_failures = 0;
  std::string open_error;
  std::vector<std::vector<std::uint8_t>> endless;
  std::vector<std::vector<std::uint8_t>> writes;
  std::vector<std::shared_ptr<Handle>> handles;
  std::uint64_t waits = 0;
};

struct SimulatedHid::State {
  std::mutex m;
  std::condition_variable cv;
  bool init_fails = false;
  std::vector<std::string> plug_order;  // enumeration order of the paths
  std::map<std::string, SimulatedDevice> devices;
  // Grows in step with attempt_times, one entry per open() call.
  std::vector<std::string> attempts;
  std::vector<std::int64_t> attempt_times;

  // The pointer stays valid while the lock is released: std::map nodes do not move, and nothing
  // here erases a device.
  SimulatedDevice* find(const std::string& path) {
    auto it = devices.find(path);
    return it == devices.end() ? nullptr : &it->second;
  }
  std::size_t open_count(const SimulatedDevice& d) {
    return static_cast<std::size_t>(std::ranges::count_if(d.handles, [](auto& h) { return !h->closed; }));
  }
};

namespace {

// Every method takes the State mutex and finds the device again by path, so plug, unplug and
// scripted failures apply at once.
class SimulatedDeviceHandle final : public Device {
 public:
  SimulatedDeviceHandle(std::shared_ptr<SimulatedHid::State> s, std::string path, std::shared_ptr<Handle> h)
      : s_(std::move(s)), path_(std::move(path)), h_(std::move(h)) {}
  ~SimulatedDeviceHandle() override { close(); }

  Status set_nonblocking(bool nonblocking) override {
    std::lock_guard lock(s_->m);
    SimulatedDevice* d = s_->find(path_);
    // A closed handle or unknown device fails with the same text as a scripted mode failure.
    if (h_->closed || !d || d->blocking_mode_fails)
      return fail(std::string("Can not set blocking mode to '") + (nonblocking ? "non-blocking" : "blocking") + "'");
    return {};
  }

  Result<std::size_t> read_timeout(std::span<std::uint8_t> buf, int timeout_ms) override {
    std::unique_lock lock(s_->m);
    SimulatedDevice* d = s_->find(path_);
    // Checked in order: closed, unplugged, scripted read error. It is evaluated again in the wait
    // predicate, so unplug() or fail_reads() end a blocked read.
    auto broken = [&]() -> std::optional<std::string> {
      if (h_->closed) return hidapi_error("device closed");
      if (!d->plugged) return hidapi_error("read error: No such device");
      if (d->read_error) return *d->read_error;
      return std::nullopt;
    };
    // At most buf.size() bytes are copied: a 64-byte report read into a 32-byte buffer yields 32,
    // and the rest is dropped.
    auto take = [&](std::vector<std::uint8_t> report) -> std::size_t {
      std::size_t n = std::min(report.size(), buf.size());
      std::copy_n(report.begin(), n, buf.begin());
      return n;
    };
    if (auto e = broken()) return fail(*e);
    if (!h_->queue.empty()) {
      auto r = std::move(h_->queue.front());
      h_->queue.pop_front();
      // Notifies because wait_idle() waits for queues to become empty.
      s_->cv.notify_all();
      return take(std::move(r));
    }
    if (!h_->endless.empty()) {
      // Endless reads never wait. With three reports, successive reads of one handle return
      // reports 0, 1, 2, 0, and so on.
      auto r = h_->endless[h_->next_endless++ % h_->endless.size()];
      return take(std::move(r));
    }
    // Nothing queued: wait for input, a failure or the time-out on the
    // program's clock.
    auto expired = std::make_shared<bool>(false);
    // The State is captured weakly and expired is shared, so a late callback neither keeps the
    // simulator alive nor touches this stack frame.
    std::weak_ptr<SimulatedHid::State> weak = s_;
    // The timer callback takes the same mutex, so the lock is not held while the timer is
    // scheduled.
    lock.unlock();
    runtime::Clock& clock = runtime::clock();
    // The reader stops counting as waiting the moment its time runs out, so
    // wait_idle() never mistakes a woken reader for an idle one.
    runtime::TimerId timer = clock.call_after(runtime::Duration(timeout_ms), [weak, expired, h = h_] {
      if (auto s = weak.lock()) {
        {
          std::lock_guard l(s->m);
          *expired = true;
          h->waiting = false;
        }
        s->cv.notify_all();
      }
    });
    lock.lock();
    // If the timer already fired in the unlocked gap (for example a zero time-out), the reader is
    // not marked waiting and the wait below returns at once.
    h_->waiting = !*expired;
    // Counted even when the time-out has already passed, and announced so that wait_for_wait()
    // sees the new count.
    ++d->waits;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return *expired || !h_->queue.empty() || broken().has_value(); });
    h_->waiting = false;
    // Unlocked again around cancel(), since the callback needs the mutex.
    lock.unlock();
    clock.cancel(timer);
    lock.lock();
    // A failure that arrived during the wait wins over input that also arrived.
    if (auto e = broken()) return fail(*e);
    // An empty queue here means the time-out expired: the read returns 0 bytes, not an error.
    if (h_->queue.empty()) return std::size_t{0};
    auto r = std::move(h_->queue.front());
    h_->queue.pop_front();
    s_->cv.notify_all();
    return take(std::move(r));
  }

  Result<std::size_t> write(std::span<const std::uint8_t> report) override {
    std::lock_guard lock(s_->m);
    SimulatedDevice* d = s_->find(path_);
    if (h_->closed) return fail(hidapi_error("device closed"));
    if (!d->plugged) return fail(hidapi_error("write error: No such device"));
    if (d->write_error) return fail(*d->write_error);
    // Records a copy of the whole report and reports its full size as written.
    d->writes.emplace_back(report.begin(), report.end());
    return report.size();
  }

  Result<std::vector<std::uint8_t>> report_descriptor() override {
    std::lock_guard lock(s_->m);
    SimulatedDevice* d = s_->find(path_);
    // A scripted read error does not affect the descriptor.
    if (h_->closed || !d->plugged) return fail(hidapi_error("No such device"));
    auto bytes = d->descriptor;
    if (bytes.size() > kMaxDescriptorBytes) bytes.resize(kMaxDescriptorBytes);
    return bytes;
  }

  void close() override {
    std::lock_guard lock(s_->m);
    // The handle stays in the device's list; only its flag changes. A second call, as from the
    // destructor, is harmless.
    h_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<SimulatedHid::State> s_;
  std::string path_;
  std::shared_ptr<Handle> h_;
};

}  // namespace

SimulatedHid::SimulatedHid() : s_(std::make_shared<State>()) {}
SimulatedHid::~SimulatedHid() = default;

Status SimulatedHid::init() {
  std::lock_guard lock(s_->m);
  if (s_->init_fails) return fail("Failed to initialize hidapi");
  return {};
}

Result<std::vector<DeviceInfo>> SimulatedHid::enumerate() {
  std::lock_guard lock(s_->m);
  if (s_->init_fails) return fail("Failed to initialize hidapi");
  std::vector<DeviceInfo> out;
  for (const auto& path : s_->plug_order) {
    // at() finds every path here, because plug() put each one in the map before adding it to
    // plug_order.
    const SimulatedDevice& d = s_->devices.at(path);
    if (d.plugged) out.insert(out.end(), d.entries.begin(), d.entries.end());
  }
  return out;
}

Result<std::unique_ptr<Device>> SimulatedHid::open(const std::string& path) {
  std::lock_guard lock(s_->m);
  // Recorded before any check, so refused opens appear too.
  s_->attempts.push_back(path);
  s_->attempt_times.push_back(clock_ms());
  if (s_->init_fails) return fail("Failed to initialize hidapi");
  SimulatedDevice* d = s_->find(path);
  if (!d || !d->plugged) return fail(hidapi_error("Failed to open a device with path '" + path + "': No such file or directory"));
  // Only opens of a plugged device use up a scripted failure: fail_opens(p, 2, ...) makes two
  // opens fail and the third succeed.
  if (d->open_failures > 0) {
    --d->open_failures;
    return fail(d->open_error);
  }
  auto h = std::make_shared<Handle>();
  h->endless = d->endless;
  d->handles.push_back(h);
  return std::make_unique<SimulatedDeviceHandle>(s_, path, std::move(h));
}

void SimulatedHid::plug(DeviceInfo info, std::vector<std::uint8_t> descriptor) {
  std::lock_guard lock(s_->m);
  // Creates the device on its first plug, or finds the entry that a fail_* call made.
  SimulatedDevice& d = s_->devices[info.path];
  // Plugging again after an unplug starts a fresh entry list and moves the path to the end of the
  // enumeration order. Plugging an already plugged path only adds a row.
  if (!d.plugged) {
    d.entries.clear();
    std::erase(s_->plug_order, info.path);
    s_->plug_order.push_back(info.path);
  }
  d.plugged = true;
  d.descriptor = std::move(descriptor);
  d.entries.push_back(std::move(info));
}

bool SimulatedHid::unplug(const std::string& path) {
  std::lock_guard lock(s_->m);
  SimulatedDevice* d = s_->find(path);
  if (!d || !d->plugged) return false;
  d->plugged = false;
  d->entries.clear();
  // Blocked readers stop counting as idle; their reads then fail as unplugged. Handles stay open
  // until closed.
  for (auto& h : d->handles) h->waiting = false;
  s_->cv.notify_all();
  return true;
}

std::size_t SimulatedHid::input(const std::string& path, std::vector<std::uint8_t> report) {
  std::lock_guard lock(s_->m);
  SimulatedDevice* d = s_->find(path);
  if (!d || !d->plugged) return 0;
  std::size_t n = 0;
  for (auto& h : d->handles)
    if (!h->closed) {
      // Each open handle gets its own copy. Closed handles and unknown or unplugged paths get
      // nothing.
      h->queue.push_back(report);
      ++n;
    }
  s_->cv.notify_all();
  return n;
}

void SimulatedHid::set_endless_input(const std::string& path, std::vector<std::vector<std::uint8_t>> reports) {
  std::lock_guard lock(s_->m);
  // Handles already open keep the list they copied at open.
  s_->devices[path].endless = std::move(reports);
}

void SimulatedHid::fail_reads(const std::string& path, std::optional<std::string> error) {
  std::lock_guard lock(s_->m);
  SimulatedDevice& d = s_->devices[path];
  d.read_error = std::move(error);
  // A waiting reader is woken by the failure: it no longer counts as idle.
  if (d.read_error)
    for (auto& h : d.handles) h->waiting = false;
  s_->cv.notify_all();
}

void SimulatedHid::fail_writes(const std::string& path, std::optional<std::string> error) {
  std::lock_guard lock(s_->m);
  // Like the other fail_* calls, this creates an unplugged entry for an unknown path.
  s_->devices[path].write_error = std::move(error);
}

void SimulatedHid::fail_blocking_mode(const std::string& path, bool fail) {
  std::lock_guard lock(s_->m);
  s_->devices[path].blocking_mode_fails = fail;
}

void SimulatedHid::fail_opens(const std::string& path, int times, std::string error) {
  std::lock_guard lock(s_->m);
  SimulatedDevice& d = s_->devices[path];
  d.open_failures = times;
  d.open_error = std::move(error);
}

void SimulatedHid::fail_init(bool fail) {
  std::lock_guard lock(s_->m);
  s_->init_fails = fail;
}

std::vector<std::string> SimulatedHid::open_attempts() {
  std::lock_guard lock(s_->m);
  return s_->attempts;
}

std::vector<std::int64_t> SimulatedHid::open_attempt_times() {
  std::lock_guard lock(s_->m);
  return s_->attempt_times;
}

std::vector<std::vector<std::uint8_t>> SimulatedHid::writes(const std::string& path) {
  std::lock_guard lock(s_->m);
  SimulatedDevice* d = s_->find(path);
  return d ? d->writes : std::vector<std::vector<std::uint8_t>>{};
}

std::size_t SimulatedHid::open_handles(const std::string& path) {
  std::lock_guard lock(s_->m);
  SimulatedDevice* d = s_->find(path);
  return d ? s_->open_count(*d) : 0;
}

std::uint64_t SimulatedHid::waits(const std::string& path) {
  std::lock_guard lock(s_->m);
  SimulatedDevice* d = s_->find(path);
  return d ? d->waits : 0;
}

bool SimulatedHid::wait_idle(const std::string& path, std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->m);
  return s_->cv.wait_for(lock, limit, [&] {
    SimulatedDevice* d = s_->find(path);
    if (!d) return true;
    // True for an unknown path. Otherwise each handle must be closed, or have an empty queue and a
    // reader blocked now; an open handle that nobody reads keeps this false until the limit.
    return std::ranges::all_of(d->handles, [](auto& h) { return h->closed || (h->queue.empty() && h->waiting); });
  });
}

bool SimulatedHid::wait_for_wait(const std::string& path, std::uint64_t after, std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->m);
  return s_->cv.wait_for(lock, limit, [&] {
    SimulatedDevice* d = s_->find(path);
    // The short-circuit keeps open_count() away from a null device. With no handle open, no
    // further wait can happen, so the wait ends.
    return !d || d->waits > after || s_->open_count(*d) == 0;
  });
}

bool SimulatedHid::wait_open_handles_at_most(const std::string& path, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->m);
  return s_->cv.wait_for(lock, limit, [&] {
    SimulatedDevice* d = s_->find(path);
    return !d || s_->open_count(*d) <= count;
  });
}

}  // namespace selka::platform::hid
