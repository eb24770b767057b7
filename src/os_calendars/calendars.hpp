// The page's view of the user's calendars: the access state, the access
// request, the calendar list, the events between two UTC timestamps and the
// "os-calendars-changed" event. Everything that talks to the calendar
// system lives in `store`, around one shared store object behind a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "json/value.hpp"
#include "platform/calendars/calendars.hpp"
#include "runtime/sync.hpp"
#include "shell/shell.hpp"

namespace selka::os_calendars {

// One calendar as the page receives it (every key always present).
struct OsCalendar {
  std::string id;
  std::string title;
  std::string account_name;
  std::string account_type;
  std::string color_hex;
};

// One event as the page receives it.
struct OsCalendarEvent {
  std::string id;
  std::string source_id;
  std::string title;
  std::string start;
  std::string end;
  bool is_all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<std::string> url;
  bool is_transparent = false;
};

// Keys in the order the page reads them: id, title, accountName,
// accountType, colorHex / id, sourceId, title, start, end, isAllDay,
// location, description, url, isTransparent.
json::Value to_json(const OsCalendar& calendar);
json::Value to_json(const OsCalendarEvent& event);

// "not_determined", "restricted", "denied" or "full" (write-only access and
// unknown states read as "denied").
std::string access_text(std::int64_t status);

// The command bodies.
std::string get_os_calendar_access(const shell::ShellHandle& app);
Result<std::string> request_os_calendar_access(const shell::ShellHandle& app);
Result<std::vector<OsCalendarEvent>> get_os_calendar_events(const std::string& start, const std::string& end,
                                                            const std::vector<std::string>& calendar_ids);
Status open_calendars_privacy_settings();

// get_os_calendar_access, request_os_calendar_access, list_os_calendars,
// get_os_calendar_events and open_calendars_privacy_settings.
std::vector<commands::CommandDescriptor> commands();

namespace store {

// How long an access request waits for the user before it reads the state
// as it is then.
inline constexpr std::chrono::seconds REQUEST_WAIT{300};

// The one store object every read and request uses, made by the first
// operation that locks it. Poisoned once an operation ends abnormally
// inside it; then every operation that needs it fails with
// "The calendar store is unavailable".
extern runtime::Poisonable<std::unique_ptr<platform::calendars::Store>> SHARED_STORE;
// Set once the change observer has been handed to the main thread.
extern std::atomic<bool> IS_OBSERVING_CHANGES;
// The observer's registration; main thread only; kept for the process.
extern platform::calendars::ObserverToken CHANGE_OBSERVATION;

// Starts the change observer once per process.
void observe_changes(const shell::ShellHandle& app);
Result<std::string> request_access();
Result<std::vector<OsCalendar>> list_calendars();
// Fails with "Calendar access has not been granted" unless access is full.
Status require_full_access();
Result<std::vector<OsCalendarEvent>> events_between(const std::string& start, const std::string& end,
                                                    const std::vector<std::string>& calendar_ids);
// "#rrggbb" in lower case, or empty when the colour could not be converted.
std::string color_hex(const std::optional<platform::calendars::Rgb>& color);
// Trimmed of Unicode white space; absent when nothing is left.
std::optional<std::string> non_empty(const std::optional<std::string>& text);
// An event as the page receives it; none for an event without a calendar.
std::optional<OsCalendarEvent> map_event(const platform::calendars::Event& event);

}  // namespace store

}  // namespace selka::os_calendars
