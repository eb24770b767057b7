// The system facilities the program runs on, in one record. The program
// composes it with the real adapters (real_facilities()); the harness and
// the tests compose it with the simulators (simulated_facilities()). There
// is no default: a process reads only what a composer put in force, and a
// record with an empty slot is refused when it is put in force.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calendars/calendars.hpp"
#include "platform/call_provider/call_provider.hpp"
#include "platform/contacts/contacts.hpp"
#include "platform/default_apps/default_apps.hpp"
#include "platform/hid/hid.hpp"
#include "platform/hid/simulated.hpp"
#include "platform/idle_inhibit/idle_inhibit.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/microphone_permission/microphone_permission.hpp"
#include "platform/network_path/network_path.hpp"
#include "platform/search_index/search_index.hpp"
#include "platform/simulator.hpp"
#include "platform/sleep_wake/sleep_wake.hpp"
#include "platform/sound_server/sound_server.hpp"
#include "platform/user_notifications/user_notifications.hpp"

namespace selka::platform {

// Every member is a slot, and every slot has no default: facilities.cpp
// names each one once for the reports and the checks below, and the build
// fails while a member is not named there.
struct Facilities {
  std::shared_ptr<sound_server::SoundServer> sound_server;
  // Linux has no system gate on the microphone: the real one is open.
  std::shared_ptr<microphone_permission::MicrophoneGate> microphone_gate;
  std::shared_ptr<network_path::PathMonitor> path_monitor;
  std::shared_ptr<sleep_wake::SleepWakeSource> sleep_wake;
  // The program's own notifications, and the page's on a centre of their
  // own (the same server) so that the page's action types, answers and
  // identifiers never mix with the program's categories and handler.
  std::shared_ptr<user_notifications::Center> notifications;
  std::shared_ptr<user_notifications::Center> page_notifications;
  std::shared_ptr<default_apps::DefaultApps> default_apps;
  std::shared_ptr<search_index::Index> search_index;
  std::shared_ptr<keyboard::KeyboardSystem> keyboard;
  std::shared_ptr<calendars::CalendarSystem> calendars;
  std::shared_ptr<contacts::ContactsSystem> contacts;
  std::shared_ptr<hid::Hid> hid;
  // Composed as "none" (an empty pointer) where the running program has no
  // system call provider, as on Linux; left unset it is missing.
  std::optional<std::shared_ptr<call_provider::CallProvider>> call_provider;
  std::shared_ptr<idle_inhibit::Inhibitor> idle_inhibitor;
  // The desktop's settings program, by its absolute path.
  std::optional<std::string> settings_opener;
};

// Each slot of the record by name with whether it is filled and whether
// what fills it is a simulator (a "none" call provider is filled and real).
struct SlotReport {
  std::string_view name;
  bool filled = false;
  bool simulated = false;
};
std::vector<SlotReport> describe(const Facilities& record);

// The program's composition: the sound server (libpulse), the open
// microphone gate, the network path (rtnetlink), sleep and wake (logind),
// notifications on the desktop's server, the default URL handlers (GIO),
// the search index (a store in the data folder served to the desktop's
// search), the keyboard of the desktop, no calendars or contacts store (none
// on Linux), HID through hidraw, no call provider, logind's idle inhibitor
// and GNOME's settings program.
Facilities real_facilities();

// The simulators' system sides, for whoever plays the system.
struct Simulators {
  std::shared_ptr<sound_server::SimulatedSoundServer> sound_server;
  std::shared_ptr<microphone_permission::SimulatedMicrophoneGate> microphone_gate;
  std::shared_ptr<network_path::SimulatedPathMonitor> path_monitor;
  std::shared_ptr<sleep_wake::SimulatedSleepWake> sleep_wake;
  std::shared_ptr<user_notifications::SimulatedCenter> notifications;
  std::shared_ptr<user_notifications::SimulatedCenter> page_notifications;
  std::shared_ptr<default_apps::SimulatedDefaultApps> default_apps;
  std::shared_ptr<search_index::SimulatedIndex> search_index;
  std::shared_ptr<keyboard::SimulatedKeyboard> keyboard;
  std::shared_ptr<calendars::SimulatedCalendars> calendars;
  std::shared_ptr<contacts::SimulatedContacts> contacts;
  std::shared_ptr<hid::SimulatedHid> hid;
  std::shared_ptr<call_provider::SimulatedProvider> call_provider;
  std::shared_ptr<idle_inhibit::SimulatedInhibitor> idle_inhibitor;
};
struct SimulatedComposition {
  Facilities record;
  Simulators system;
};
// Every facility simulated, in its starting state. The settings program is
// the real path: nothing simulates it, tests that open a pane name a
// stand-in.
SimulatedComposition simulated_facilities();

// The record in force. Reading it when no composer has put one in force is
// a composition fault: the process ends with a message naming it.
std::shared_ptr<const Facilities> facilities();

// Puts a record in force for its lifetime and puts back the one before when
// it goes (scopes end in the reverse order of their start), so a test's
// facilities cannot outlive the test, even one that ends at a failed
// assertion. A record with an empty slot is refused (std::invalid_argument
// naming the slots).
class FacilitiesScope {
 public:
  explicit FacilitiesScope(Facilities record);
  ~FacilitiesScope();
  FacilitiesScope(const FacilitiesScope&) = delete;
  FacilitiesScope& operator=(const FacilitiesScope&) = delete;

  // The record in force with what `change` alters in a copy of it.
  static Facilities altered(const std::function<void(Facilities&)>& change);

 private:
  std::shared_ptr<const Facilities> previous_;
};

}  // namespace selka::platform
