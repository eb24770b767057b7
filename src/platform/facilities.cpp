/*
 * Checks, composes and puts in force the Facilities record. kSlots gives each member one report
 * name. Static assertions compare its length with the aggregate's field count and reject a member
 * or name listed twice, and describe walks the list. real_facilities and simulated_facilities
 * build the two compositions. FacilitiesScope refuses a record with an unfilled slot, swaps it
 * under a mutex into a process-wide holder and keeps the previous record to restore. facilities()
 * hands out the current record and aborts when none is set.
 */
#include "platform/facilities.hpp"

#include <boost/pfr/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace selka::platform {

namespace {

// The desktop's settings program, real and simulated alike: nothing
// simulates it, tests that open a pane name a stand-in.
constexpr const char* kSettingsProgram = "/usr/bin/gnome-control-center";

// A slot of the record with the name reports give it.
template <class T>
struct Slot {
  std::string_view name;
  // A pointer to the member, so describe can read the slot of any record as r.*member.
  T Facilities::*member;
};

// Every slot, once. Whatever reads the record slot by slot goes through
// this list, so a slot it leaves out would escape the check that refuses an
// empty slot and the test that finds a simulator in the shipped record: the
// build fails until every member is here once.
constexpr std::tuple kSlots{
    Slot{"sound server", &Facilities::sound_server},
    Slot{"microphone gate", &Facilities::microphone_gate},
    Slot{"network path", &Facilities::path_monitor},
    Slot{"sleep and wake", &Facilities::sleep_wake},
    Slot{"notifications", &Facilities::notifications},
    Slot{"page notifications", &Facilities::page_notifications},
    Slot{"default apps", &Facilities::default_apps},
    Slot{"search index", &Facilities::search_index},
    Slot{"keyboard", &Facilities::keyboard},
    Slot{"calendars", &Facilities::calendars},
    Slot{"contacts", &Facilities::contacts},
    Slot{"HID", &Facilities::hid},
    Slot{"idle inhibitor", &Facilities::idle_inhibitor},
    Slot{"call provider", &Facilities::call_provider},
    Slot{"settings opener", &Facilities::settings_opener},
};

template <class A, class B>
constexpr bool same_slot(const Slot<A>& a, const Slot<B>& b) {
  // Only slots of one type can share a member pointer; slots of different types can still clash by
  // name.
  if constexpr (std::is_same_v<A, B>) return a.member == b.member || a.name == b.name;
  else return a.name == b.name;
}

// No member named twice and no name given twice.
template <std::size_t... I>
constexpr bool each_slot_once(std::index_sequence<I...>) {
  bool once = true;
  // Compares slot A with every later slot I, so each pair is checked once: 105 pairs for the 15
  // slots.
  const auto against_later = [&]<std::size_t A>() {
    ((A < I && same_slot(std::get<A>(kSlots), std::get<I>(kSlots)) ? once = false : true), ...);
  };
  (against_later.template operator()<I>(), ...);
  return once;
}

constexpr std::size_t kSlotCount = std::tuple_size_v<decltype(kSlots)>;
// Boost.PFR counts the aggregate's fields, so a member added to Facilities without a kSlots entry
// makes the counts differ.
static_assert(kSlotCount == boost::pfr::tuple_size_v<Facilities>,
              "every member of Facilities is a slot: name it in kSlots");
// A member listed twice could hide a missing one from the count check, so this assertion rejects
// repeats.
static_assert(each_slot_once(std::make_index_sequence<kSlotCount>{}), "a slot of Facilities is named twice in kSlots");

template <class T>
SlotReport report(std::string_view name, const std::shared_ptr<T>& slot) {
  // Filled means non-null, and simulated is asked only of a filled slot.
  return {name, slot != nullptr, slot && is_simulator(*slot)};
}

// "None" (an empty pointer) fills the slot.
template <class T>
SlotReport report(std::string_view name, const std::optional<std::shared_ptr<T>>& slot) {
  // A present optional holding an empty pointer counts as filled and not simulated, which is how
  // call_provider is composed as none.
  return {name, slot.has_value(), slot && *slot && is_simulator(**slot)};
}

// A path: nothing simulates it.
SlotReport report(std::string_view name, const std::optional<std::string>& slot) {
  // Any set path counts as filled.
  return {name, slot.has_value(), false};
}

struct InForce {
  std::mutex m;
  // Held by shared pointer so readers keep their copy alive after a scope puts another record in
  // force.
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
  // Expands kSlots in order; each slot's type selects one of the report overloads.
  return std::apply([&](const auto&... slot) { return std::vector<SlotReport>{report(slot.name, r.*slot.member)...}; },
                    kSlots);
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
  // The optional is set to an empty pointer, so the slot reads as filled with no provider rather
  // than missing.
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
  // Each slot shares its object with Simulators, so the harness drives the same instance the
  // program reads.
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
    // Only the pointer copy happens under the lock; the check and the abort come after it.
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
  // Validation comes before locking, so a refused record leaves the record in force untouched.
  std::string missing;
  for (const SlotReport& slot : describe(record))
    if (!slot.filled) missing += (missing.empty() ? "" : ", ") + std::string(slot.name);
  if (!missing.empty()) throw std::invalid_argument("system facilities missing: " + missing);
  auto next = std::make_shared<const Facilities>(std::move(record));
  std::lock_guard lock(in_force().m);
  // The old record is held by this scope until its destructor puts it back.
  previous_ = std::exchange(in_force().record, std::move(next));
}

FacilitiesScope::~FacilitiesScope() {
  std::lock_guard lock(in_force().m);
  // Restores the record that was in force at construction, so a scope ending out of order puts
  // back a record that a later scope had already replaced.
  in_force().record = std::move(previous_);
}

Facilities FacilitiesScope::altered(const std::function<void(Facilities&)>& change) {
  // Aborts through facilities() when no record is in force; the copy shares every slot's object
  // with the original.
  Facilities copy = *facilities();
  change(copy);
  return copy;
}

}  // namespace selka::platform
