// The calendar bridge on the simulated calendar system: access texts and
// requests (granted, refused, never answered), the store lock (not held
// while a request waits; poisoned for good), the calendar and event records
// with their key order, the order of the query's refusals, and all-day
// events in time zones either side of UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "calendars_support.hpp"
#include "json/record.hpp"
#include "os_calendars/timestamps.hpp"

namespace selka::os_calendars::test {
namespace {

std::string compact(const json::Value& v) { return json::write_compact(v); }

// Each item goes through to_json, and the compact array text checks both values and key order at
// once.
template <class T>
std::string json_list(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const auto& i : items) out.push_back(to_json(i));
  return compact(out);
}

// Seconds since the epoch as a double, fractions kept; only used with texts the parser accepts.
double at(const char* text) { return *parse_utc_timestamp(text); }

class CalendarAccess : public SimulatedCalendarsTest {};

TEST_F(CalendarAccess, EveryStatusHasItsTextAndOnlyFullAccessLists) {
  // Each named status has its own text, and every other value, negative or unknown, reads
  // "denied".
  const std::vector<std::pair<std::int64_t, std::string>> table = {
      {0, "not_determined"}, {1, "restricted"}, {2, "denied"}, {3, "full"},
      {4, "denied"},         {5, "denied"},     {-1, "denied"}, {99, "denied"}};
  for (const auto& [status, text] : table) {
    sim->set_status(status);
    EXPECT_EQ(access_text(status), text);
    auto listed = store::list_calendars();
    // Listing succeeds only at full access; every other status gets the same refusal text.
    if (status == cal::FULL_ACCESS) {
      EXPECT_TRUE(listed.has_value());
    } else {
      ASSERT_FALSE(listed.has_value()) << status;
      EXPECT_EQ(listed.error(), "Calendar access has not been granted");
    }
  }
}

TEST_F(CalendarAccess, RequestsAnswerTheStateReadAfterTheUsersDecision) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::set_clock(clock);
  struct Case {
    std::int64_t status_before;
    cal::Prompt prompt;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {cal::NOT_DETERMINED, cal::Prompt::Grant, "full"},
      {cal::NOT_DETERMINED, cal::Prompt::Deny, "denied"},
      {cal::DENIED, cal::Prompt::Grant, "denied"},  // decided before: no prompt
      {cal::WRITE_ONLY, cal::Prompt::Grant, "denied"},
      {cal::RESTRICTED, cal::Prompt::Grant, "restricted"},
  };
  for (const auto& c : cases) {
    sim->set_status(c.status_before);
    sim->set_prompt(c.prompt);
    auto answer = store::request_access();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
  }
  // Every case reached the system as one request, including those decided before.
  EXPECT_EQ(sim->requests(), cases.size());
  // Each answered request cancelled its timed wait on the virtual clock.
  EXPECT_EQ(clock->pending(), 0u) << "an answered request leaves no wait behind";
}

TEST_F(CalendarAccess, AnUnansweredRequestEndsAfterFiveMinutesWithTheStateThen) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::set_clock(clock);
  // Never: the system keeps the handler; Drop: it releases it unanswered,
  // which must not end the wait early either.
  for (cal::Prompt prompt : {cal::Prompt::Never, cal::Prompt::Drop}) {
    sim->set_status(cal::NOT_DETERMINED);
    sim->set_prompt(prompt);
    auto request = std::async(std::launch::async, [] { return store::request_access(); });
    ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
    // 299'999 ms is one millisecond short of five minutes, so the request is still waiting.
    clock->advance(299'999ms);
    EXPECT_EQ(request.wait_for(20ms), std::future_status::timeout);
    clock->advance(1ms);
    ASSERT_EQ(request.wait_for(selka::testing::kPatience), std::future_status::ready);
    // A request that timed out answers with the state read at that moment, still "not_determined".
    EXPECT_EQ(request.get(), "not_determined");
  }
  // The user's late answer changes the state, not the call that gave up.
  EXPECT_EQ(sim->answer_prompts(true), 1u);
  EXPECT_EQ(access_text(sim->authorization_status()), "full");
}

TEST_F(CalendarAccess, TheStoreIsFreeWhileARequestWaits) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::set_clock(clock);
  // Later keeps the prompt open until answer_prompts is called.
  sim->set_prompt(cal::Prompt::Later);
  sim->set_calendars({{"work", "Work", cal::Source{"Office", cal::EXCHANGE}, cal::Rgb{0, 0, 1}}});
  auto request = std::async(std::launch::async, [] { return store::request_access(); });
  ASSERT_TRUE(eventually([&] { return sim->pending_prompts() == 1 && clock->pending() == 1; }));
  // Access granted elsewhere meanwhile (another window of the user's).
  sim->set_status(cal::FULL_ACCESS);
  // Run on another thread: if the request held the store lock while waiting, this listing would
  // block, and the check below would fail.
  auto listing = std::async(std::launch::async, [] { return store::list_calendars(); });
  ASSERT_EQ(listing.wait_for(selka::testing::kPatience), std::future_status::ready) << "the listing waited for the request's lock";
  auto listed = listing.get();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  // The listing finished while the request was still waiting.
  EXPECT_EQ(request.wait_for(0ms), std::future_status::timeout);
  sim->answer_prompts(false);
  ASSERT_EQ(request.wait_for(selka::testing::kPatience), std::future_status::ready);
  // The state is read after the user's refusal, so "denied" wins over the status set earlier.
  EXPECT_EQ(request.get(), "denied");
}

TEST_F(CalendarAccess, AStoreThatBrokeInsideItsLockStaysUnavailable) {
  sim->set_status(cal::FULL_ACCESS);
  sim->set_calendars({{"home", "Home", std::nullopt, std::nullopt}});
  // The next calendars call throws inside the store lock, which poisons it.
  sim->fail_next("calendars");
  EXPECT_THROW((void)store::list_calendars(), std::runtime_error);
  EXPECT_TRUE(store::SHARED_STORE.is_poisoned());
  const std::string unavailable = "The calendar store is unavailable";
  // Two rounds show the refusal stays: the poison is not cleared by a failed call.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(store::list_calendars().error(), unavailable);
    EXPECT_EQ(store::request_access().error(), unavailable);
    EXPECT_EQ(store::events_between("2024-06-01T00:00:00Z", "2024-06-02T00:00:00Z", {"home"}).error(), unavailable);
  }
  // The access state never needs the store.
  EXPECT_EQ(access_text(sim->authorization_status()), "full");
  // Request_access was refused before it reached the system.
  EXPECT_EQ(sim->requests(), 0u) << "no request is made through a poisoned store";
}

TEST_F(CalendarAccess, CalendarsKeepTheStoresOrderAndTheirKeyOrder) {
  sim->set_status(cal::FULL_ACCESS);
  // The colours run from 0-1 channels to hex: 0.5 × 255 = 127.5 rounds up to 0x80; 1.5 clamps to
  // ff, -0.2 to 00, and 0.02 × 255 = 5.1 to 05.
  std::vector<cal::Calendar> calendars = {
      {"c1", " Work ", cal::Source{"Office", cal::EXCHANGE}, cal::Rgb{1.0, 0.5, 0.0}},
      {"c2", "Family", cal::Source{"iCloud", cal::ICLOUD}, cal::Rgb{1.5, -0.2, 0.02}},
      {"c3", "Loose", std::nullopt, std::nullopt},
      {"c4", "Birthdays", cal::Source{"", cal::BIRTHDAYS}, cal::Rgb{0.0, 0.0, 0.0}},
  };
  // Every known type has its own text; 6 and -1 both fall back to "other".
  const std::vector<std::pair<std::int64_t, std::string>> types = {
      {cal::LOCAL, "local"},       {cal::EXCHANGE, "exchange"},    {cal::CALDAV, "caldav"},
      {cal::ICLOUD, "icloud"},     {cal::SUBSCRIBED, "subscribed"}, {cal::BIRTHDAYS, "birthdays"},
      {6, "other"},                {-1, "other"}};
  for (const auto& [type, text] : types)
    calendars.push_back({"t" + std::to_string(type), "T", cal::Source{"S", type}, std::nullopt});
  sim->set_calendars(calendars);
  auto listed = store::list_calendars();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), calendars.size());
  // The title is not trimmed. A missing source gives an empty account name and type "other", a
  // missing colour gives "", and an empty source name stays "".
  EXPECT_EQ(json_list(std::vector<OsCalendar>(listed->begin(), listed->begin() + 4)),
            R"([{"id":"c1","title":" Work ","accountName":"Office","accountType":"exchange","colorHex":"#ff8000"},)"
            R"({"id":"c2","title":"Family","accountName":"iCloud","accountType":"icloud","colorHex":"#ff0005"},)"
            R"({"id":"c3","title":"Loose","accountName":"","accountType":"other","colorHex":""},)"
            R"({"id":"c4","title":"Birthdays","accountName":"","accountType":"birthdays","colorHex":"#000000"}])");
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ((*listed)[4 + i].account_type, types[i].second);
  sim->set_calendars({});
  // An empty store lists as an empty array, not as a refusal.
  EXPECT_EQ(json_list(*store::list_calendars()), "[]");
}

TEST(CalendarTexts, ColoursRoundHalvesUpAndTextsTrimUnicodeWhiteSpace) {
  // 0.5 × 255 = 127.5 → 0x80, 0.002 × 255 = 0.51 → 1, and 0.0039 × 255 ≈ 0.99 → 1, so "#800101".
  EXPECT_EQ(store::color_hex(cal::Rgb{0.5, 0.002, 0.0039}), "#800101");
  // NaN becomes 00, 2.0 clamps to ff, and 0.999 × 255 ≈ 254.7 rounds to ff.
  EXPECT_EQ(store::color_hex(cal::Rgb{std::nan(""), 2.0, 0.999}), "#00ffff");
  EXPECT_EQ(store::non_empty(std::nullopt), std::nullopt);
  EXPECT_EQ(store::non_empty(""), std::nullopt);
  // The no-break space and the ideographic space count as white space, so an all-space text is
  // empty.
  EXPECT_EQ(store::non_empty(" \t\n\u00a0\u3000"), std::nullopt);
  EXPECT_EQ(store::non_empty("  Room 4  "), "Room 4");
  // Only the ends are trimmed; the line separator at the front goes, and the tab inside stays.
  EXPECT_EQ(store::non_empty("\u2028a\tb\u00a0"), "a\tb");
}

// ---- events -----------------------------------------------------------------------

class CalendarEvents : public SimulatedCalendarsTest {
 protected:
  void SetUp() override {
    SimulatedCalendarsTest::SetUp();
    // Every events test starts with full access and two known calendars.
    sim->set_status(cal::FULL_ACCESS);
    sim->set_calendars({{"work", "Work", std::nullopt, std::nullopt}, {"home", "Home", std::nullopt, std::nullopt}});
  }
  Result<std::vector<OsCalendarEvent>> query(const std::string& start, const std::string& end,
                                             const std::vector<std::string>& ids = {"work", "home"}) {
    return store::events_between(start, end, ids);
  }
  // A timed event titled "Meeting" whose start and end are parsed from UTC texts.
  static cal::Event timed(std::string id, std::string calendar, const char* start, const char* end) {
    cal::Event e;
    e.event_id = std::move(id);
    e.calendar_id = std::move(calendar);
    e.title = "Meeting";
    e.start = at(start);
    e.end = at(end);
    return e;
  }
};

TEST_F(CalendarEvents, RefusalsComeInTheirOrderAndBeforeTheStore) {
  struct Case {
    std::int64_t status;
    std::string start, end, error;
  };
  const std::string day = "2024-06-01T00:00:00Z";
  // Access is checked first, even with bad timestamps, then the start, then the end, then the
  // range. An end with a +00:00 offset is refused like any text without "Z".
  const std::vector<Case> cases = {
      {cal::WRITE_ONLY, "bad", "worse", "Calendar access has not been granted"},
      {cal::DENIED, day, "2024-06-02T00:00:00Z", "Calendar access has not been granted"},
      {cal::FULL_ACCESS, "bad", "worse", "Not a UTC timestamp: bad"},
      {cal::FULL_ACCESS, day, "2024-06-01T00:00:00+00:00", "Not a UTC timestamp: 2024-06-01T00:00:00+00:00"},
      {cal::FULL_ACCESS, day, day, "Calendar range must be positive and under 400 days"},
      {cal::FULL_ACCESS, day, "2024-05-31T23:59:59Z", "Calendar range must be positive and under 400 days"},
      {cal::FULL_ACCESS, day, "2025-07-06T00:00:00Z", "Calendar range must be positive and under 400 days"},
      {cal::FULL_ACCESS, day, "2025-07-06T00:00:00.001Z", "Calendar range must be positive and under 400 days"},
  };
  // A query that got as far as the store would meet this failure instead.
  for (const auto& c : cases) {
    sim->set_status(c.status);
    // Armed on every case: a refusal made after reaching the store would show this failure instead
    // of its own text.
    sim->fail_next("calendar_with_identifier");
    auto r = query(c.start, c.end);
    ASSERT_FALSE(r.has_value()) << c.start << " " << c.end;
    EXPECT_EQ(r.error(), c.error);
  }
  // No case reached the store, so it was not poisoned.
  EXPECT_FALSE(store::SHARED_STORE.is_poisoned());
  // An empty name disarms the failure, which the successful queries below rely on.
  sim->fail_next("");
  sim->set_status(cal::FULL_ACCESS);
  // One second short of the 400 days is accepted; so are 0.999 s short and a half-second range, so
  // the cap and the positive check work on exact instants.
  EXPECT_TRUE(query(day, "2025-07-05T23:59:59Z").has_value()) << "a day under the cap";
  EXPECT_TRUE(query(day, "2025-07-05T23:59:59.999Z").has_value());
  EXPECT_TRUE(query(day, "2024-06-01T00:00:00.5Z").has_value());
}

TEST_F(CalendarEvents, NoKnownCalendarMeansNoQuery) {
  sim->set_events({timed("e1", "work", "2024-06-01T09:00:00Z", "2024-06-01T10:00:00Z")});
  // The failure sits on the events query, so any call that reached it would fail.
  sim->fail_next("events");  // a query for all calendars would meet this
  // An empty list and a list of unknown ids both give an empty answer without querying events.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, {"nope", "gone"}}) {
    auto r = query("2024-06-01T00:00:00Z", "2024-06-02T00:00:00Z", ids);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  sim->fail_next("");
  // Unknown ids are skipped while known ones are queried.
  auto mixed = query("2024-06-01T00:00:00Z", "2024-06-02T00:00:00Z", {"nope", "work"});
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ((*mixed)[0].source_id, "work");
}

TEST_F(CalendarEvents, EventsKeepTheStoresOrderWithTheirFieldsAndKeyOrder) {
  auto tentative = timed("e2", "home", "2024-06-01T11:00:00Z", "2024-06-01T11:30:00Z");
  // e2 comes back with its title untrimmed, the blank location as null, the notes trimmed into
  // description, the url untouched and FREE as isTransparent true.
  tentative.status = cal::TENTATIVE;
  tentative.title = "  spaced  ";
  tentative.location = "   ";
  tentative.notes = "\n  bring snacks \t";
  tentative.url = "https://example.com/a b";
  tentative.availability = cal::FREE;
  auto cancelled = timed("e3", "work", "2024-06-01T12:00:00Z", "2024-06-01T13:00:00Z");
  // The cancelled event and the orphan without a calendar id are left out of the answer.
  cancelled.status = cal::CANCELLED;
  auto orphan = timed("e4", "work", "2024-06-01T12:00:00Z", "2024-06-01T13:00:00Z");
  orphan.calendar_id.reset();
  auto anonymous = timed("", "work", "2024-06-01T14:00:00Z", "2024-06-01T14:00:01Z");
  anonymous.event_id.reset();
  // The start falls 0.75 s after 14:00; the id's "1717250400" and the written start both drop the
  // fraction. A missing event id leaves the id starting with "@".
  anonymous.start += 0.75;
  anonymous.availability = 2;
  // The same event id a day later gets its own id from the start, 1717318800, which is 86'400 s
  // after 1717232400.
  auto repeat = timed("e1", "work", "2024-06-02T09:00:00Z", "2024-06-02T10:00:00Z");
  sim->set_events({timed("e1", "work", "2024-06-01T09:00:00Z", "2024-06-01T10:30:00Z"), tentative, cancelled,
                   orphan, anonymous, repeat});
  auto r = query("2024-06-01T00:00:00Z", "2024-06-03T00:00:00Z");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json_list(*r),
            R"([{"id":"e1@1717232400","sourceId":"work","title":"Meeting","start":"2024-06-01T09:00:00Z",)"
            R"("end":"2024-06-01T10:30:00Z","isAllDay":false,"location":null,"description":null,"url":null,)"
            R"("isTransparent":false},)"
            R"({"id":"e2@1717239600","sourceId":"home","title":"  spaced  ","start":"2024-06-01T11:00:00Z",)"
            R"("end":"2024-06-01T11:30:00Z","isAllDay":false,"location":null,"description":"bring snacks",)"
            R"("url":"https://example.com/a b","isTransparent":true},)"
            R"({"id":"@1717250400","sourceId":"work","title":"Meeting","start":"2024-06-01T14:00:00Z",)"
            R"("end":"2024-06-01T14:00:01Z","isAllDay":false,"location":null,"description":null,"url":null,)"
            R"("isTransparent":false},)"
            R"({"id":"e1@1717318800","sourceId":"work","title":"Meeting","start":"2024-06-02T09:00:00Z",)"
            R"("end":"2024-06-02T10:00:00Z","isAllDay":false,"location":null,"description":null,"url":null,)"
            R"("isTransparent":false}])");
}

TEST(CalendarEventMapping, BeforeTheEpochTheIdCutsTowardZeroAndTheStartRoundsDown) {
  cal::Event e;
  e.calendar_id = "work";
  // Before the epoch the two differ: the id's seconds cut -1.5 toward zero to -1, while the
  // written start rounds down to -2, 23:59:58.
  e.start = -1.5;
  e.end = 0.5;
  auto mapped = store::map_event(e);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->id, "@-1");
  EXPECT_EQ(mapped->start, "1969-12-31T23:59:58Z");
  EXPECT_EQ(mapped->end, "1970-01-01T00:00:00Z");
}

// The user's zone for the test's length: a POSIX zone text needs no tzdata.
class UserTimeZone {
 public:
  // tzset makes the C library reread TZ, so local-time conversions follow the zone at once.
  explicit UserTimeZone(const char* posix) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", posix, 1);
    ::tzset();
  }
  // Restores the saved zone, or unsets TZ if none was set, and rereads it.
  ~UserTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // An optional, so an unset TZ is told apart from one that was set.
  std::optional<std::string> old_;
};

TEST(CalendarEventMapping, AllDayEventsKeepTheUsersDatesAsWholeUtcDays) {
  struct Zone {
    const char* posix;
    int east_seconds;
  };
  // UTC-10 (Honolulu) and UTC+13 (Tonga): the local midnights of the user's
  // dates fall on the neighbouring UTC day in both.
  for (const Zone zone : {Zone{"<-10>10", -10 * 3'600}, Zone{"<+13>-13", 13 * 3'600}}) {
    SCOPED_TRACE(zone.posix);
    UserTimeZone tz(zone.posix);
    // The UTC midnight of the date moved by the zone's offset. In UTC+13, 2024-03-10 gives
    // 2024-03-09T11:00:00Z; in UTC-10 it gives 2024-03-10T10:00:00Z.
    auto local_midnight = [&](const char* date) { return at(date) - zone.east_seconds; };
    struct Case {
      const char* from;  // first day
      const char* to;    // local midnight at the end
      const char* start;
      const char* end;
    };
    // The cases are one day, three days, an end equal to the start, a leap day and a year end.
    // Each is written as whole UTC days on the user's dates.
    const std::vector<Case> cases = {
        {"2024-03-10T00:00:00Z", "2024-03-11T00:00:00Z", "2024-03-10T00:00:00Z", "2024-03-11T00:00:00Z"},
        {"2024-03-10T00:00:00Z", "2024-03-13T00:00:00Z", "2024-03-10T00:00:00Z", "2024-03-13T00:00:00Z"},
        // An end that is not after the start still covers the start day.
        {"2024-03-10T00:00:00Z", "2024-03-10T00:00:00Z", "2024-03-10T00:00:00Z", "2024-03-11T00:00:00Z"},
        {"2024-02-29T00:00:00Z", "2024-03-01T00:00:00Z", "2024-02-29T00:00:00Z", "2024-03-01T00:00:00Z"},
        {"2024-12-31T00:00:00Z", "2025-01-01T00:00:00Z", "2024-12-31T00:00:00Z", "2025-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
      cal::Event e;
      e.event_id = "holiday";
      e.calendar_id = "home";
      e.all_day = true;
      e.start = local_midnight(c.from);
      e.end = local_midnight(c.to);
      auto mapped = store::map_event(e);
      ASSERT_TRUE(mapped.has_value());
      EXPECT_EQ(mapped->start, c.start) << c.from;
      EXPECT_EQ(mapped->end, c.end) << c.from << " to " << c.to;
      EXPECT_TRUE(mapped->is_all_day);
      // The id keeps the real start instant, not the written midnight.
      EXPECT_EQ(mapped->id, "holiday@" + std::to_string(truncate_seconds(e.start)));
    }
    // A timed event is written in UTC whatever the zone.
    cal::Event meeting;
    meeting.calendar_id = "work";
    // The timed event's start is written from its instant with no shift for the zone.
    meeting.start = local_midnight("2024-03-10T09:00:00Z");
    meeting.end = local_midnight("2024-03-10T10:30:00Z");
    auto mapped = store::map_event(meeting);
    EXPECT_EQ(mapped->start, format_utc_timestamp(meeting.start));
  }
}

}  // namespace
}  // namespace selka::os_calendars::test
