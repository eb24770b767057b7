#include "platform/facilities.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace selka::platform {

namespace {

// The desktop's settings program, real and simulated alike: nothing
// simulates it, tests that open a pane name a stand-in.
constexpr const char* kSettingsProgram = "/usr/bin/gnome-control-center";

template <class T>
SlotReport report_pointer(std::string_view name, const std::shared_ptr<T>& slot) {
  return {name, slot != nullptr, slot && is_simulator(*slot)};
}

struct InForce {
  std::mutex m;
  std::shared_ptr<const Facilities> record;
};

// Never destroyed: the headset worker may read the record while the
// process runs its exit-time destructors.
InForce& in_force() {
  static InForce& f = *new InForce;
  return f;
}

}  // namespace

std::vector<SlotReport> describe(const Facilities& r) {
  std::vector<SlotReport> out{
      report_pointer("sound server", r.sound_server),
      report_pointer("microphone gate", r.microphone_gate),
      report_pointer("network path", r.path_monitor),
      report_pointer("sleep and wake", r.sleep_wake),
      report_pointer("notifications", r.notifications),
      report_pointer("page notifications", r.page_notifications),
      report_pointer("default apps", r.default_apps),
      report_pointer("search index", r.search_index),
      report_pointer("keyboard", r.keyboard),
      report_pointer("calendars", r.calendars),
      report_pointer("contacts", r.contacts),
      report_pointer("HID", r.hid),
      report_pointer("idle inhibitor", r.idle_inhibitor),
  };
  const bool provider_simulated = r.call_provider && *r.call_provider && is_simulator(**r.call_provider);
  out.push_back({"call provider", r.call_provider.has_value(), provider_simulated});
  out.push_back({"settings opener", r.settings_opener.has_value(), false});
  return out;
}

Facilities real_facilities() {
  Facilities f;
  f.sound_server = sound_server::make_pulse_sound_server();
  f.microphone_gate = microphone_permission::make_open_gate();
  f.path_monitor = network_path::make_rtnetlink_monitor();
  f.sleep_wake = sleep_wake::make_logind_source();
  f.notifications = user_notifications::make_freedesktop_center("Selka", "com.drennet.selka");
  f.page_notifications = user_notifications::make_freedesktop_center("Selka", "com.drennet.selka");
  f.default_apps = default_apps::make_gio_default_apps();
  f.search_index = search_index::make_desktop_index();
  f.keyboard = keyboard::make_desktop_keyboard();
  f.calendars = std::make_shared<calendars::NoAccessCalendars>();
  f.contacts = std::make_shared<contacts::NoAccessContacts>();
  f.hid = hid::make_hidapi();
  f.call_provider = std::shared_ptr<call_provider::CallProvider>();
  f.idle_inhibitor = idle_inhibit::make_logind_inhibitor();
  f.settings_opener = kSettingsProgram;
  return f;
}

SimulatedComposition simulated_facilities() {
  Simulators s{
      .sound_server = std::make_shared<sound_server::SimulatedSoundServer>(),
      .microphone_gate = std::make_shared<microphone_permission::SimulatedMicrophoneGate>(),
      .path_monitor = std::make_shared<network_path::SimulatedPathMonitor>(),
      .sleep_wake = std::make_shared<sleep_wake::SimulatedSleepWake>(),
      .notifications = std::make_shared<user_notifications::SimulatedCenter>(),
      .page_notifications = std::make_shared<user_notifications::SimulatedCenter>(),
      .default_apps = std::make_shared<default_apps::SimulatedDefaultApps>(),
      .search_index = std::make_shared<search_index::SimulatedIndex>(),
      .keyboard = std::make_shared<keyboard::SimulatedKeyboard>(),
      .calendars = std::make_shared<calendars::SimulatedCalendars>(),
      .contacts = std::make_shared<contacts::SimulatedContacts>(),
      .hid = std::make_shared<hid::SimulatedHid>(),
      .call_provider = std::make_shared<call_provider::SimulatedProvider>(),
      .idle_inhibitor = std::make_shared<idle_inhibit::SimulatedInhibitor>(),
  };
  Facilities f{
      .sound_server = s.sound_server,
      .microphone_gate = s.microphone_gate,
      .path_monitor = s.path_monitor,
      .sleep_wake = s.sleep_wake,
      .notifications = s.notifications,
      .page_notifications = s.page_notifications,
      .default_apps = s.default_apps,
      .search_index = s.search_index,
      .keyboard = s.keyboard,
      .calendars = s.calendars,
      .contacts = s.contacts,
      .hid = s.hid,
      .call_provider = s.call_provider,
      .idle_inhibitor = s.idle_inhibitor,
      .settings_opener = kSettingsProgram,
  };
  return {std::move(f), std::move(s)};
}

std::shared_ptr<const Facilities> facilities() {
  std::shared_ptr<const Facilities> record;
  {
    std::lock_guard lock(in_force().m);
    record = in_force().record;
  }
  if (!record) {
    std::fputs("selka: no system facilities were composed before one was used\n", stderr);
    std::abort();
  }
  return record;
}

FacilitiesScope::FacilitiesScope(Facilities record) {
  std::string missing;
  for (const SlotReport& slot : describe(record))
    if (!slot.filled) missing += (missing.empty() ? "" : ", ") + std::string(slot.name);
  if (!missing.empty()) throw std::invalid_argument("system facilities missing: " + missing);
  auto next = std::make_shared<const Facilities>(std::move(record));
  std::lock_guard lock(in_force().m);
  previous_ = std::exchange(in_force().record, std::move(next));
}

FacilitiesScope::~FacilitiesScope() {
  std::lock_guard lock(in_force().m);
  in_force().record = std::move(previous_);
}

Facilities FacilitiesScope::altered(const std::function<void(Facilities&)>& change) {
  Facilities copy = *facilities();
  change(copy);
  return copy;
}

}  // namespace selka::platform
