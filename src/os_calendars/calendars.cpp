/*
 * Serves the page's calendar commands: the access state and request, the calendar list, events
 * between two UTC timestamps, and opening the privacy pane. The access commands first start the
 * change observer. On the main thread, that observer registers a callback that sends
 * "os-calendars-changed" to the main window. The store namespace owns one platform store, made
 * lazily under a poisonable lock. Reads check full access and their arguments before taking that
 * lock, and events are mapped to the page's shape, with all-day events widened to whole
 * UTC-midnight days.
 */
#include "os_calendars/calendars.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "json/record.hpp"
#include "os_calendars/timestamps.hpp"
#include "platform/facilities.hpp"
#include "platform/settings_panes/settings_panes.hpp"
#include "util/unicode.hpp"

namespace selka::os_calendars {

namespace cal = platform::calendars;

namespace {

constexpr std::string_view NOT_GRANTED = "Calendar access has not been granted";
constexpr std::string_view UNAVAILABLE = "The calendar store is unavailable";
constexpr std::string_view BAD_RANGE = "Calendar range must be positive and under 400 days";
// 400 days is 34,560,000 seconds; a range must be strictly shorter than that.
constexpr double MAX_RANGE_SECONDS = 400.0 * 86'400.0;

std::string account_type(std::int64_t source_type) {
  switch (source_type) {
    case cal::LOCAL: return "local";
    case cal::EXCHANGE: return "exchange";
    case cal::CALDAV: return "caldav";
    case cal::ICLOUD: return "icloud";
    case cal::SUBSCRIBED: return "subscribed";
    case cal::BIRTHDAYS: return "birthdays";
    default: return "other";
  }
}

// A calendar without a source gets an empty account name and the type "other".
OsCalendar map_calendar(const cal::Calendar& c) {
  OsCalendar out;
  out.id = c.id;
  out.title = c.title;
  out.account_name = c.source ? c.source->title : "";
  out.account_type = c.source ? account_type(c.source->type) : "other";
  out.color_hex = store::color_hex(c.color);
  return out;
}

struct LocalDate {
  std::int64_t year, month, day;
};

// The calendar date of an instant in the user's time zone, as the user
// sees an all-day event in their calendar.
LocalDate local_date(double seconds) {
  // Floored before truncating, so a fraction before the epoch goes to the earlier second: -0.5
  // becomes -1. truncate_seconds clamps to the 64-bit range and reads not-a-number as 0.
  const std::time_t t = static_cast<std::time_t>(truncate_seconds(std::floor(seconds)));
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) ::gmtime_r(&t, &tm);
  return {static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::int64_t day_number(const LocalDate& d) { return days_from_civil(d.year, d.month, d.day).value_or(0); }

}  // namespace

json::Value to_json(const OsCalendar& c) {
  json::Value out = json::Value::object();
  out["id"] = c.id;
  out["title"] = c.title;
  out["accountName"] = c.account_name;
  out["accountType"] = c.account_type;
  out["colorHex"] = c.color_hex;
  return out;
}

json::Value to_json(const OsCalendarEvent& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["sourceId"] = e.source_id;
  out["title"] = e.title;
  out["start"] = e.start;
  out["end"] = e.end;
  out["isAllDay"] = e.is_all_day;
  out["location"] = json::to_value(e.location);
  out["description"] = json::to_value(e.description);
  out["url"] = json::to_value(e.url);
  out["isTransparent"] = e.is_transparent;
  return out;
}

std::string access_text(std::int64_t status) {
  switch (status) {
    case cal::NOT_DETERMINED: return "not_determined";
    case cal::RESTRICTED: return "restricted";
    case cal::FULL_ACCESS: return "full";
    default: return "denied";
  }
}

// Starts the observer first, so that reading the state also arms the change event. The state
// itself is read without the store or its lock.
std::string get_os_calendar_access(const shell::ShellHandle& app) {
  store::observe_changes(app);
  return access_text(platform::facilities()->calendars->authorization_status());
}

Result<std::string> request_os_calendar_access(const shell::ShellHandle& app) {
  store::observe_changes(app);
  return store::request_access();
}

Result<std::vector<OsCalendarEvent>> get_os_calendar_events(const std::string& start, const std::string& end,
                                                            const std::vector<std::string>& calendar_ids) {
  return store::events_between(start, end, calendar_ids);
}

Status open_calendars_privacy_settings() {
  return platform::settings_panes::open(platform::settings_panes::Pane::Calendars);
}

namespace store {

runtime::Poisonable<std::unique_ptr<cal::Store>> SHARED_STORE;
std::atomic<bool> IS_OBSERVING_CHANGES{false};
cal::ObserverToken CHANGE_OBSERVATION;

namespace {

using StoreGuard = runtime::Poisonable<std::unique_ptr<cal::Store>>::Guard;

// The shared store, made on first use; none when the lock is poisoned.
cal::Store* locked_store(StoreGuard& guard) {
  if (guard.poisoned()) return nullptr;
  // Created under the lock, so concurrent first users make only one store.
  if (!*guard) *guard = platform::facilities()->calendars->new_store();
  return guard->get();
}

}  // namespace

void observe_changes(const shell::ShellHandle& app) {
  // Only the first caller goes on. Later ones return at once, even while the registration is still
  // waiting for the main thread.
  if (IS_OBSERVING_CHANGES.exchange(true)) return;
  auto posted = app.run_on_main([app] {
    CHANGE_OBSERVATION = platform::facilities()->calendars->observe_changes(
        [app] { (void)app.send_window_event("main", "os-calendars-changed", std::nullopt); });
  });
  // A main thread that takes no more work: a later access command tries again.
  if (!posted) IS_OBSERVING_CHANGES = false;
}

Result<std::string> request_access() {
  auto [tx, rx] = runtime::oneshot<bool>();
  // This call keeps a reference to the sending end for the whole wait, so a
  // system that drops the handler unanswered cannot end the wait early.
  auto sender = std::make_shared<runtime::OneshotSender<bool>>(std::move(tx));
  {
    // The request is started under the lock, and the lock is released before the wait. Other store
    // operations therefore need not wait up to REQUEST_WAIT.
    auto guard = SHARED_STORE.lock();
    cal::Store* s = locked_store(guard);
    if (!s) return fail(UNAVAILABLE);
    // The answer goes through the shared sender; a failed send, for example after the wait has
    // ended, is ignored.
    s->request_full_access([sender](bool granted) { (void)sender->send(granted); });
  }
  // The answer itself does not matter: the state read afterwards does.
  (void)runtime::wait_until_clock(rx, std::chrono::duration_cast<runtime::Duration>(REQUEST_WAIT));
  {
    auto guard = SHARED_STORE.lock();
    cal::Store* s = locked_store(guard);
    if (!s) return fail(UNAVAILABLE);
    // Reset under a fresh lock. If the store became unavailable during the wait, the call fails
    // even though the user answered.
    s->reset();
  }
  // Read after the wait, so a timed-out request still reports the state as it then is.
  return access_text(platform::facilities()->calendars->authorization_status());
}

Status require_full_access() {
  if (platform::facilities()->calendars->authorization_status() != cal::FULL_ACCESS) return fail(NOT_GRANTED);
  return {};
}

Result<std::vector<OsCalendar>> list_calendars() {
  if (auto ok = require_full_access(); !ok) return std::unexpected(std::move(ok.error()));
  auto guard = SHARED_STORE.lock();
  cal::Store* s = locked_store(guard);
  if (!s) return fail(UNAVAILABLE);
  std::vector<OsCalendar> out;
  for (const auto& c : s->calendars()) out.push_back(map_calendar(c));
  return out;
}

std::string color_hex(const std::optional<cal::Rgb>& color) {
  if (!color) return "";
  // Each channel is clamped to 0..1, scaled by 255 and rounded. For example, {0.5, 1.0, -0.2}
  // gives 128, 255 and 0, so "#80ff00". A not-a-number channel becomes 0.
  auto byte = [](double v) {
    if (!(v > 0)) v = 0;  // below 0, and not-a-number
    if (v > 1) v = 1;
    return std::min(255, static_cast<int>(std::round(v * 255)));
  };
  return fmt::format("#{:02x}{:02x}{:02x}", byte(color->red), byte(color->green), byte(color->blue));
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = util::trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<OsCalendarEvent> map_event(const cal::Event& e) {
  // Events without a calendar id are dropped.
  if (!e.calendar_id) return std::nullopt;
  OsCalendarEvent out;
  out.source_id = *e.calendar_id;
  if (e.all_day) {
    const LocalDate first = local_date(e.start);
    // The last day comes from one second before the end, so an end at midnight does not count the
    // next day. For example, a start at March 3 00:00 local and an end at March 5 00:00 gives
    // March 4, so the range runs from "-03-03T00:00:00Z" to "-03-05T00:00:00Z".
    const LocalDate last_second = local_date(e.end - 1);
    const LocalDate& later = day_number(last_second) > day_number(first) ? last_second : first;
    out.start = format_utc_midnight(first.year, first.month, first.day);
    // day + 1 may pass the month's end: January 31 gives day 32. days_from_civil counts days
    // linearly, so it lands on February 1.
    out.end = format_utc_midnight(later.year, later.month, later.day + 1);
  } else {
    out.start = format_utc_timestamp(e.start);
    out.end = format_utc_timestamp(e.end);
  }
  // The event id (empty when absent), "@" and the whole start seconds, for example
  // "abc@1700000000", so occurrences that share an event id get distinct ids.
  out.id = fmt::format("{}@{}", e.event_id.value_or(""), truncate_seconds(e.start));
  out.title = e.title;
  out.location = non_empty(e.location);
  out.description = non_empty(e.notes);
  out.url = e.url;
  out.is_transparent = e.availability == cal::FREE;
  out.is_all_day = e.all_day;
  return out;
}

Result<std::vector<OsCalendarEvent>> events_between(const std::string& start, const std::string& end,
                                                    const std::vector<std::string>& calendar_ids) {
  // Refusals come before the lock: a refused call never waits for it.
  if (auto ok = require_full_access(); !ok) return std::unexpected(std::move(ok.error()));
  auto from = parse_utc_timestamp(start);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = parse_utc_timestamp(end);
  if (!to) return std::unexpected(std::move(to.error()));
  // Written as negations so that a not-a-number difference is refused along with an empty,
  // reversed or too long range.
  if (!(*to > *from) || !(*to - *from < MAX_RANGE_SECONDS)) return fail(BAD_RANGE);

  auto guard = SHARED_STORE.lock();
  cal::Store* s = locked_store(guard);
  if (!s) return fail(UNAVAILABLE);
  std::vector<cal::Calendar> found;
  for (const auto& id : calendar_ids)
    if (auto c = s->calendar_with_identifier(id)) found.push_back(std::move(*c));
  // Without a calendar there is no query: never the events of all calendars.
  if (found.empty()) return std::vector<OsCalendarEvent>{};
  std::vector<OsCalendarEvent> out;
  for (const auto& e : s->events_matching(*from, *to, found)) {
    if (e.status == cal::CANCELLED) continue;
    if (auto mapped = map_event(e)) out.push_back(std::move(*mapped));
  }
  return out;
}

}  // namespace store

std::vector<commands::CommandDescriptor> commands() {
  using commands::Arg;
  using commands::Handle;
  using commands::make_command;
  using commands::Mode;
  auto list = [](const auto& items) {
    json::Value out = json::Value::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
  };
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(make_command("get_os_calendar_access", Mode::Async, get_os_calendar_access, Handle{}));
  // Waits up to five minutes for the user: on the blocking pool.
  rows.push_back(make_command("request_os_calendar_access", Mode::Blocking, request_os_calendar_access, Handle{}));
  rows.push_back(make_command("list_os_calendars", Mode::Async, [list]() -> Result<json::Value> {
    auto calendars = store::list_calendars();
    if (!calendars) return std::unexpected(std::move(calendars.error()));
    return list(*calendars);
  }));
  rows.push_back(make_command(
      "get_os_calendar_events", Mode::Async,
      [list](const std::string& start, const std::string& end, const std::vector<std::string>& ids) -> Result<json::Value> {
        auto events = get_os_calendar_events(start, end, ids);
        if (!events) return std::unexpected(std::move(events.error()));
        return list(*events);
      },
      Arg<std::string>{"start"}, Arg<std::string>{"end"}, Arg<std::vector<std::string>>{"calendarIds"}));
  rows.push_back(make_command("open_calendars_privacy_settings", Mode::Async, open_calendars_privacy_settings));
  return rows;
}

}  // namespace selka::os_calendars
