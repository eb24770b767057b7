// The five calendar commands and "os-calendars-changed" through the whole
// program, as the page in "main" meets them: answers, rejections, argument
// errors, the one change observer and its event; and the program's own
// answer on Linux, where no calendar store is granted.
#include <gtest/gtest.h>

#include "platform/facilities.hpp"
#include "calendars_support.hpp"
#include "json/record.hpp"
#include "support/headless_app.hpp"
#include "support/running_app.hpp"

namespace selka::os_calendars::test {
namespace {

// Encodes the text as a JSON string literal, quotes and escapes included, so it can be compared
// with a rejection's payload, which is JSON text.
std::string json_text(std::string_view s) { return json::write_compact(json::Value(std::string(s))); }

std::vector<std::string> changed_events(selka::testing::RunningApp& app) {
  std::vector<std::string> out;
  // Only the "os-calendars-changed" events are kept, written compactly for string comparison;
  // other events taken by take_ops are dropped.
  for (const auto& e : app.take_ops("event"))
    if (e.value("name", "") == "os-calendars-changed") out.push_back(json::write_compact(e));
  return out;
}

// Every request queued for the main thread before this call has run once a
// synchronous command has answered.
void settle_main(selka::testing::RunningApp& app) { (void)app.call("accessibility_permission_status"); }

class CalendarBridge : public SimulatedCalendarsTest {};

TEST_F(CalendarBridge, CommandsAnswerThePageWithTheirRecordsAndTexts) {
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  sim->set_prompt(cal::Prompt::Grant);
  // The colour channels scale by 255: 0.2, 0.4 and 0.6 give 51, 102 and 153, which is the
  // "#336699" listed below.
  sim->set_calendars({{"work", "Work", cal::Source{"Office", cal::CALDAV}, cal::Rgb{0.2, 0.4, 0.6}}});
  cal::Event e;
  e.event_id = "standup";
  e.calendar_id = "work";
  e.title = "Standup";
  // 1'717'232'400 is 2024-06-01T09:00:00Z in the output, and the end 900 s later is 09:15:00Z. The
  // event's id is its event_id, "@", then the start in whole seconds.
  e.start = 1'717'232'400;
  e.end = 1'717'233'300;
  // The padded location comes back trimmed as "Room 1".
  e.location = " Room 1 ";
  sim->set_events({e});

  EXPECT_EQ(app.call("get_os_calendar_access").payload_json, R"("not_determined")");
  // Listing is refused until access is full, and the rejection payload is the JSON-encoded text.
  auto refused = app.call("list_os_calendars");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload_json, json_text("Calendar access has not been granted"));
  auto granted = app.call("request_os_calendar_access");
  EXPECT_TRUE(granted.ok);
  EXPECT_EQ(granted.payload_json, R"("full")");
  EXPECT_EQ(app.call("list_os_calendars").payload_json,
            R"([{"id":"work","title":"Work","accountName":"Office","accountType":"caldav","colorHex":"#336699"}])");
  EXPECT_EQ(app.call("get_os_calendar_events",
                     R"({"start":"2024-06-01T00:00:00Z","end":"2024-06-02T00:00:00Z","calendarIds":["work"]})")
                .payload_json,
            R"([{"id":"standup@1717232400","sourceId":"work","title":"Standup","start":"2024-06-01T09:00:00Z",)"
            R"("end":"2024-06-01T09:15:00Z","isAllDay":false,"location":"Room 1","description":null,"url":null,)"
            R"("isTransparent":false}])");

  struct Refusal {
    std::string args, text;
  };
  // The first three texts are argument errors naming the key and the command. They come before any
  // timestamp check, since "x" is never reported as a bad timestamp.
  const std::vector<Refusal> refusals = {
      {R"({"end":"x","calendarIds":[]})",
       "invalid args `start` for command `get_os_calendar_events`: command get_os_calendar_events missing required "
       "key start"},
      {R"({"start":"x","end":5,"calendarIds":[]})",
       "invalid args `end` for command `get_os_calendar_events`: invalid type: integer `5`, expected a string"},
      {R"({"start":"x","end":"y","calendarIds":"work"})",
       "invalid args `calendarIds` for command `get_os_calendar_events`: invalid type: string \"work\", expected a "
       "sequence"},
      {R"({"start":"2024-06-01T00:00:00z","end":"y","calendarIds":[]})",
       "Not a UTC timestamp: 2024-06-01T00:00:00z"},
      {R"({"start":"2024-06-01T00:00:00Z","end":"2025-07-06T00:00:00Z","calendarIds":["work"]})",
       "Calendar range must be positive and under 400 days"},
  };
  for (const auto& r : refusals) {
    auto out = app.call("get_os_calendar_events", r.args);
    EXPECT_FALSE(out.ok) << r.args;
    EXPECT_EQ(out.payload_json, json_text(r.text)) << r.args;
  }
}

TEST_F(CalendarBridge, OneObserverForManyCallsAndEveryChangeReachesMain) {
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  (void)app.take_ops("event");
  // Before the page asked about access, changes are not reported.
  sim->post_change();
  settle_main(app);
  EXPECT_TRUE(changed_events(app).empty());
  EXPECT_EQ(sim->observer_count(), 0u);

  // Fifty calls race from separate threads; every fifth (i = 0, 5, …, 45, ten in all) is a request
  // and the rest are reads.
  std::vector<std::future<backends::headless::CallOutcome>> calls;
  for (int i = 0; i < 50; ++i)
    calls.push_back(std::async(std::launch::async, [&app, i] {
      return app.call(i % 5 ? "get_os_calendar_access" : "request_os_calendar_access");
    }));
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
  settle_main(app);
  // However many calls raced, exactly one observer was installed.
  EXPECT_EQ(sim->observer_count(), 1u);

  // Two changes give two events; they are not merged into one.
  sim->post_change();
  sim->post_change();
  settle_main(app);
  const std::string expected = R"({"op":"event","target":"main","name":"os-calendars-changed","payload":null})";
  EXPECT_EQ(changed_events(app), (std::vector<std::string>{expected, expected}));
}

TEST_F(CalendarBridge, AnObserverThatCouldNotBeHandedOverIsTriedAgain) {
  // The headless app is started and then stopped, so its main thread no longer takes work.
  selka::testing::HeadlessApp stopped;
  ASSERT_TRUE(stopped.start(selka::testing::minimal_definition()));
  ASSERT_TRUE(stopped.stop().has_value());
  // The main thread takes no more work: the access still answers, and the
  // observer is left for a later call.
  EXPECT_EQ(get_os_calendar_access(stopped.handle()), "not_determined");
  // The observer could not be installed on the stopped main thread, and the flag stays false so a
  // later call tries again.
  EXPECT_FALSE(store::IS_OBSERVING_CHANGES);

  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_TRUE(app.call("get_os_calendar_access").ok);
  settle_main(app);
  // The first access call on a running app installs the observer the stopped app could not.
  EXPECT_EQ(sim->observer_count(), 1u);
}

TEST(CalendarBridgeOnLinux, TheProgramAnswersAsAStoreWithoutAccess) {
  // A plain TEST has no fixture to reset the process-wide store state, so it is reset here at both
  // ends.
  os_calendars::test::forget_store_state();
  // The program's own: no store granted.
  platform::FacilitiesScope facilities(platform::FacilitiesScope::altered(
      [](platform::Facilities& f) { f.calendars = std::make_shared<cal::NoAccessCalendars>(); }));
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  // A store without access reads "denied" both before and after a request, never "not_determined".
  EXPECT_EQ(app.call("get_os_calendar_access").payload_json, R"("denied")");
  EXPECT_EQ(app.call("request_os_calendar_access").payload_json, R"("denied")");
  // Only the payload is compared; it is the same refusal text the page meets from a store that has
  // not been granted.
  EXPECT_EQ(app.call("list_os_calendars").payload_json, json_text("Calendar access has not been granted"));
  EXPECT_EQ(app.call("get_os_calendar_events",
                     R"({"start":"2024-06-01T00:00:00Z","end":"2024-06-02T00:00:00Z","calendarIds":["a"]})")
                .payload_json,
            json_text("Calendar access has not been granted"));
  os_calendars::test::forget_store_state();
}

}  // namespace
}  // namespace selka::os_calendars::test
