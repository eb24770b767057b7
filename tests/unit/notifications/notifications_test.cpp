// Call and chat notifications on the simulated centre: the payload and
// titles readers with their texts, the requests and categories, the user's
// answers turned into page events, the settings on the virtual clock, and
// the answers outside an install.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/facilities.hpp"
#include "json/record.hpp"
#include "notifications/notifications.hpp"
#include "platform/user_notifications/user_notifications.hpp"
#include "runtime/runtime.hpp"
#include "support/headless_app.hpp"
#include "support/patience.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"

namespace selka::notifications {
namespace {

using namespace std::chrono_literals;
namespace un = platform::user_notifications;
using selka::testing::eventually;

// Gives each test a temporary home, a SimulatedCenter installed as the notifications facility, and
// a bundle rule that reads `bundled`, so a test can flip the install state while the app runs.
class NotificationsTest : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    selka::testing::TempHome::SetUp();
    sim = std::make_shared<un::SimulatedCenter>();
    // Kept in an optional so TearDown can end the facilities scope before the bundle rule and
    // clock are taken back.
    facilities_.emplace(platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.notifications = sim; }));
    // The rule reads the atomic on each call, so assigning `bundled` later changes the answer for
    // the running app.
    set_bundle_test([this] { return bundled.load(); });
    *TITLES.lock() = std::nullopt;
    // A test below poisons TITLES; clearing the poison here keeps one test's store from leaking
    // into the next.
    TITLES.clear_poison();
  }
  void TearDown() override {
    facilities_.reset();
    set_bundle_test(nullptr);
    runtime::set_clock(nullptr);
    *TITLES.lock() = std::nullopt;
    selka::testing::TempHome::TearDown();
  }
  // The page events and main-window requests, in order.
  static std::vector<std::string> seen(selka::testing::RunningApp& app) {
    std::vector<std::string> out;
    // take_log drains the log, so consecutive calls never return the same line twice.
    for (auto& line : selka::testing::requests(app.backend.take_log()))
      if (line.starts_with("event ") || line == "show main") out.push_back(line);
    return out;
  }
  // True by default: tests run as installed unless they set it false.
  std::atomic<bool> bundled{true};
  std::shared_ptr<un::SimulatedCenter> sim;
  std::optional<platform::FacilitiesScope> facilities_;
};

// Parses the text, passes it through json::collapse_keys and reads it as R; answers "ok" on
// success, otherwise the reader's error text, so cases can compare the exact message.
template <class R>
std::string read_error(std::string_view text) {
  auto r = json::read_record<R>(json::collapse_keys(*json::parse(text)));
  return r ? "ok" : r.error();
}

// Records read from an object with camelCase keys or from a positional array; extra object keys
// are ignored, while a wrong array length or a wrong value type is refused with a message naming
// that fault.
TEST(NotificationRecords, ReadersTakeBothFormsAndNameTheFirstFault) {
  struct Case {
    std::string what, text, error;
  };
  // Seven strings are accepted even when some are empty; a snake_case key counts as the camelCase
  // field missing, and eight elements fail differently from six.
  const std::vector<Case> titles = {
      {"object with further keys", R"({"accept":"A","decline":"D","callBack":"C","openHistory":"O","reply":"R","replyPlaceholder":"P","markAsRead":"M","x":1})", "ok"},
      {"snake-case key", R"({"accept":"A","decline":"D","call_back":"C","openHistory":"O","reply":"R","replyPlaceholder":"P","markAsRead":"M"})", "missing field `callBack`"},
      {"seven strings", R"(["a","b","c","d","e","",""])", "ok"},
      {"six strings", R"(["a","b","c","d","e","f"])", "invalid length 6, expected struct NotificationActionTitles with 7 elements"},
      {"eight strings", R"(["a","b","c","d","e","f","g","h"])", "invalid length 8, expected fewer elements in array"},
      {"a number", "5", "invalid type: integer `5`, expected struct NotificationActionTitles"},
      {"a non-string value", R"({"accept":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : titles) EXPECT_EQ(read_error<NotificationActionTitles>(c.text), c.error) << c.what;

  // Only the camelCase name is accepted, so session_id leaves sessionId missing.
  EXPECT_EQ(read_error<IncomingCallNotificationPayload>(R"({"session_id":"s"})"), "missing field `sessionId`");
  EXPECT_EQ(read_error<IncomingCallNotificationPayload>(R"(["s"])"),
            "invalid length 1, expected struct IncomingCallNotificationPayload with 3 elements");
  // Read without collapse_keys; the array positions are session id, call name and call number, and
  // null in the optional second slot becomes nullopt.
  auto from_array = json::read_record<IncomingCallNotificationPayload>(*json::parse(R"(["s-1",null,"+1"])"));
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(from_array->session_id, "s-1");
  EXPECT_FALSE(from_array->call_name.has_value());
  EXPECT_EQ(from_array->call_number, "+1");
  EXPECT_EQ(read_error<MissedCallNotificationPayload>(R"({"number":"1"})"), "missing field `body`");
  // The body is required but may be empty.
  EXPECT_EQ(read_error<MissedCallNotificationPayload>(R"({"body":""})"), "ok");
  EXPECT_EQ(read_error<ChatMessageNotificationPayload>(R"({"peerExtensionId":"7"})"), "missing field `senderName`");
}

// Titles fall back from name to number to "Selka", with only an empty name skipped, so " " is
// kept; an empty or absent number gives "missed-unknown", and cdr_id enters the user info only
// when it is present and non-empty.
TEST(NotificationRecords, RequestsTakeTheirIdentifiersTitlesAndUserInfo) {
  struct Case {
    std::string what;
    un::Request got, want;
  };
  const std::vector<Case> cases = {
      {"incoming, name", incoming_call_request({"s1", "Ada", "+1"}), {"s1", "Ada", "Incoming call", "incoming-call", {{"session_id", "s1"}}}},
      {"incoming, empty name", incoming_call_request({"s1", "", "+1"}), {"s1", "+1", "Incoming call", "incoming-call", {{"session_id", "s1"}}}},
      {"incoming, blank name", incoming_call_request({"s1", " ", "+1"}), {"s1", " ", "Incoming call", "incoming-call", {{"session_id", "s1"}}}},
      {"incoming, nothing", incoming_call_request({"s1", std::nullopt, ""}), {"s1", "Selka", "Incoming call", "incoming-call", {{"session_id", "s1"}}}},
      {"missed, unknown", missed_call_request({std::nullopt, std::nullopt, "", "b"}), {"missed-unknown", "Selka", "b", "missed-call", {{"number", ""}}}},
      {"missed, number only", missed_call_request({"+49", "", "", "b"}), {"missed-+49", "+49", "b", "missed-call", {{"number", "+49"}}}},
      {"missed, with cdr", missed_call_request({"+49", "Bo", "c9", ""}), {"missed-+49", "Bo", "", "missed-call", {{"number", "+49"}, {"cdr_id", "c9"}}}},
      {"missed, name no number", missed_call_request({"", "Bo", std::nullopt, "b"}), {"missed-unknown", "Bo", "b", "missed-call", {{"number", ""}}}},
      {"chat, empty sender", chat_message_request({"7", "", "hi"}), {"chat-7", "Selka", "hi", "chat-message", {{"peer_extension_id", "7"}}}},
      {"chat, empty peer", chat_message_request({"", "Cy", "hi"}), {"chat-", "Cy", "hi", "chat-message", {{"peer_extension_id", ""}}}},
  };
  // Requests hold no equality operator in use here, so each field is compared on its own, labelled
  // with the case.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.identifier, c.want.identifier) << c.what;
    EXPECT_EQ(c.got.title, c.want.title) << c.what;
    EXPECT_EQ(c.got.body, c.want.body) << c.what;
    EXPECT_EQ(c.got.category, c.want.category) << c.what;
    EXPECT_EQ(c.got.user_info, c.want.user_info) << c.what;
  }
}

TEST(NotificationRecords, SettingsTexts) {
  // Codes 3 and 4 both read provisional; 5 and -1 fall outside the known codes and read
  // notDetermined.
  const std::vector<std::pair<int, std::string>> auth = {{0, "notDetermined"}, {1, "denied"}, {2, "authorized"},
                                                         {3, "provisional"},   {4, "provisional"}, {5, "notDetermined"}, {-1, "notDetermined"}};
  for (const auto& [n, text] : auth) EXPECT_EQ(authorization_text(n), text) << n;
  const std::vector<std::pair<int, std::string>> styles = {{0, "none"}, {1, "banner"}, {2, "alert"}, {3, "none"}};
  for (const auto& [n, text] : styles) EXPECT_EQ(alert_style_text(n), text) << n;
  // A default-built settings record reads as the unbundled, undecided answer.
  EXPECT_EQ(json::write_compact(to_json(MacNotificationSettings{})),
            R"({"alertStyle":"none","authorization":"notDetermined","isBundled":false})");
}

// Outside an install start-up registers nothing and asks for nothing; every show succeeds as a
// command but answers false, and the settings answers are the fixed unbundled record.
TEST_F(NotificationsTest, OutsideAnInstallNothingIsPostedAndTheAnswersAreFixed) {
  bundled = false;
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_TRUE(sim->categories().empty());
  EXPECT_TRUE(sim->authorization_requests().empty());
  const std::vector<std::pair<std::string, std::string>> shows = {
      {"show_incoming_call_notification", R"({"payload":{"sessionId":"s1"}})"},
      {"show_missed_call_notification", R"({"payload":{"body":"b"}})"},
      {"show_chat_message_notification", R"({"payload":{"peerExtensionId":"7","senderName":"C","body":"b"}})"},
      {"show_test_notification", R"({"title":"t","body":"b"})"},
  };
  for (const auto& [command, args] : shows) {
    auto out = app.call(command, args);
    EXPECT_TRUE(out.ok) << command;
    EXPECT_EQ(out.payload_json, "false") << command;
  }
  // The titles are taken without error yet nothing is registered, as the empty categories below
  // show.
  EXPECT_EQ(app.call("set_notification_action_titles", R"({"titles":["a","b","c","d","e","f","g"]})").payload_json, "null");
  EXPECT_TRUE(sim->history().empty());
  EXPECT_TRUE(sim->categories().empty());
  const std::string unbundled = R"({"alertStyle":"none","authorization":"notDetermined","isBundled":false})";
  EXPECT_EQ(app.call("get_mac_notification_settings").payload_json, unbundled);
  EXPECT_EQ(app.call("request_mac_notification_permission").payload_json, unbundled);
  // The permission command answers without prompting when the program is not installed.
  EXPECT_TRUE(sim->authorization_requests().empty()) << "no prompt outside an install";
  EXPECT_EQ(app.call("get_notification_status").payload_json,
            R"({"isSupported":true,"canShowCallBanner":false,"blocker":"notInstalled","canOpenSettings":false})");
}

TEST_F(NotificationsTest, InstalledStartUpRegistersTheCategoriesAndTitlesReplaceThem) {
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(sim->authorization_requests(), (std::vector<int>{4})) << "alerts alone at start-up";
  // Flattens the registered categories as the identifier followed by "id|title|options" per
  // action, with the button title and placeholder appended for text-input actions.
  auto titles_of = [&] {
    std::vector<std::string> out;
    for (const auto& c : sim->categories()) {
      out.push_back(c.identifier);
      for (const auto& a : c.actions)
        out.push_back(a.identifier + "|" + a.title + "|" + std::to_string(a.options) +
                      (a.text_input ? "|" + a.button_title + "|" + a.placeholder : ""));
    }
    return out;
  };
  // The reply action's button title repeats its title, and its placeholder is the default
  // "Message".
  EXPECT_EQ(titles_of(), (std::vector<std::string>{"incoming-call", "accept|Accept|4", "reject|Decline|2", "missed-call",
                                                   "call-back|Call back|4", "open-history|Open history|4", "chat-message",
                                                   "reply|Reply|0|Reply|Message", "mark-as-read|Mark as read|0"}));
  // The array form is applied first, then replaced wholly by the object form, so the check below
  // sees only A to M.
  EXPECT_EQ(app.call("set_notification_action_titles", R"({"titles":["A1","D1","C1","O1","R1","P1","M1"]})").payload_json, "null");
  EXPECT_EQ(app.call("set_notification_action_titles",
                     R"({"titles":{"accept":"A","decline":"D","callBack":"C","openHistory":"O","reply":"R","replyPlaceholder":"P","markAsRead":"M"}})")
                .payload_json,
            "null");
  // Re-registration takes the reply button title from reply and the placeholder from
  // replyPlaceholder: "reply|R|0|R|P".
  EXPECT_EQ(titles_of(), (std::vector<std::string>{"incoming-call", "accept|A|4", "reject|D|2", "missed-call", "call-back|C|4",
                                                   "open-history|O|4", "chat-message", "reply|R|0|R|P", "mark-as-read|M|0"}));
  // Unreadable titles are refused and leave the registered ones alone.
  auto refused = app.call("set_notification_action_titles", R"({"titles":["x"]})");
  // A one-element array fails the reader, so the command is not ok and its payload carries the
  // reader's message.
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.payload_json.find("invalid length 1, expected struct NotificationActionTitles with 7 elements"),
            std::string::npos);
  EXPECT_EQ(sim->categories()[0].actions[0].title, "A");
  // A poisoned store keeps its content and registration uses the defaults.
  TITLES.poison();
  (void)app.call("set_notification_action_titles", R"({"titles":["Z","Z","Z","Z","Z","Z","Z"]})");
  // With the store poisoned the command still registers, but from the default titles, so "Accept"
  // replaces "A".
  EXPECT_EQ(sim->categories()[0].actions[0].title, "Accept");
  TITLES.clear_poison();
  // The "Z" titles never reached the poisoned store, which still holds "A" from the object form.
  EXPECT_EQ((*TITLES.lock())->accept, "A");
}

TEST_F(NotificationsTest, PostedRequestsReplaceByIdentifierAndCloseWithTheCallWindow) {
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  // Four posts: call s1, two missed calls from +49 sharing the identifier "missed-+49", and the
  // test notification.
  EXPECT_EQ(app.call("show_incoming_call_notification", R"({"payload":{"sessionId":"s1","callName":"Ada"}})").payload_json, "true");
  EXPECT_EQ(app.call("show_missed_call_notification", R"({"payload":{"body":"b1","number":"+49"}})").payload_json, "true");
  EXPECT_EQ(app.call("show_missed_call_notification", R"({"payload":{"body":"b2","number":"+49"}})").payload_json, "true");
  // An empty title and a blank body are posted as they are.
  EXPECT_EQ(app.call("show_test_notification", R"({"title":"","body":" "})").payload_json, "true");
  // Posting is asynchronous, so the test waits for three delivered; the second missed call
  // replaced the first instead of adding a fourth.
  ASSERT_TRUE(eventually([&] { return sim->delivered().size() == 3; }));
  auto delivered = sim->delivered();
  EXPECT_EQ(delivered[1].body, "b2") << "the second missed call replaces the first";
  EXPECT_EQ(delivered[2].identifier, "selka-test-notification");
  EXPECT_FALSE(delivered[2].category.has_value());
  EXPECT_TRUE(delivered[2].user_info.empty());
  EXPECT_EQ(delivered[2].body, " ");
  // History counts every post, replaced ones included, hence 4 against 3 delivered.
  EXPECT_EQ(sim->history().size(), 4u);

  // Closing s1's window removes its notification, leaving the missed call first and the test
  // notification second.
  EXPECT_TRUE(app.call("close_call_window", R"({"payload":{"sessionId":"s1"}})").ok);
  delivered = sim->delivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].identifier, "missed-+49");

  // Outside an install the removal does nothing.
  EXPECT_EQ(app.call("show_incoming_call_notification", R"({"payload":{"sessionId":"s2"}})").payload_json, "true");
  // s2 was posted while installed; once the install state flips, closing its window leaves it
  // delivered, so three remain.
  bundled = false;
  EXPECT_TRUE(app.call("close_call_window", R"({"payload":{"sessionId":"s2"}})").ok);
  EXPECT_EQ(sim->delivered().size(), 3u);
}

// The array form through the real command: number, callerName, cdrId, body.
// A repeat from one number replaces the last, and "Call back" gets the
// number, not the body.
TEST_F(NotificationsTest, MissedCallArraysAreReadInThePagesOrder) {
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  struct Case {
    std::string what, payload;
    std::optional<un::Request> posted;  // nothing: refused with `error`
    std::string error;
  };
  // Null number or cdrId act as absent and an empty cdrId is left out of the user info; a null
  // body, a numeric number or a wrong length is refused before anything is posted.
  const std::vector<Case> cases = {
      {"every field", R"(["+49 30 1","Ada","c7","Missed call"])",
       un::Request{"missed-+49 30 1", "Ada", "Missed call", "missed-call", {{"number", "+49 30 1"}, {"cdr_id", "c7"}}}, ""},
      {"number only", R"(["+49 30 1",null,null,"again"])",
       un::Request{"missed-+49 30 1", "+49 30 1", "again", "missed-call", {{"number", "+49 30 1"}}}, ""},
      {"no number", R"([null,"Bo","","b"])", un::Request{"missed-unknown", "Bo", "b", "missed-call", {{"number", ""}}}, ""},
      {"three elements", R"(["+1","Ada","c7"])", std::nullopt,
       "invalid length 3, expected struct MissedCallNotificationPayload with 4 elements"},
      {"five elements", R"(["+1","Ada","c7","b","x"])", std::nullopt, "invalid length 5, expected fewer elements in array"},
      {"a body of null", R"(["+1","Ada","c7",null])", std::nullopt, "invalid type: null, expected a string"},
      {"a number of a number", R"([1,"Ada","c7","b"])", std::nullopt, "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the call so refused cases can prove nothing was posted.
    const std::size_t before = sim->history().size();
    auto out = app.call("show_missed_call_notification", R"({"payload":)" + c.payload + "}");
    if (!c.posted) {
      EXPECT_FALSE(out.ok);
      EXPECT_NE(out.payload_json.find(c.error), std::string::npos) << out.payload_json;
      EXPECT_EQ(sim->history().size(), before);
      continue;
    }
    ASSERT_TRUE(out.ok) << out.payload_json;
    // An accepted show posts asynchronously, so the test waits for history to grow by exactly one.
    ASSERT_TRUE(eventually([&] { return sim->history().size() == before + 1; }));
    const un::Request got = sim->history().back();
    EXPECT_EQ(got.identifier, c.posted->identifier);
    EXPECT_EQ(got.title, c.posted->title);
    EXPECT_EQ(got.body, c.posted->body);
    EXPECT_EQ(got.category, c.posted->category);
    EXPECT_EQ(got.user_info, c.posted->user_info);
  }
  // The second call from the number replaced the first.
  std::vector<std::string> ids;
  // "every field" and "number only" share "missed-+49 30 1", so only the later one remains, beside
  // "missed-unknown".
  for (const auto& d : sim->delivered()) ids.push_back(d.identifier);
  EXPECT_EQ(ids, (std::vector<std::string>{"missed-+49 30 1", "missed-unknown"}));
  (void)seen(app);
  // The remaining notification came from "number only", which had no cdrId, so the event carries
  // cdr_id null and the number from the user info.
  ASSERT_TRUE(sim->respond("missed-+49 30 1", "call-back"));
  EXPECT_EQ(seen(app), (std::vector<std::string>{
                           "show main",
                           R"(event main missed-call-action {"action":"call-back","cdr_id":null,"number":"+49 30 1"})"}));
}

// Routing seen in the cases: any request carrying session_id becomes a call-action whatever its
// category; only clicks, accept and missed-call actions bring main forward; a blank reply emits
// nothing; the test notification routes nowhere.
TEST_F(NotificationsTest, AnswersBecomePageEventsAndBringMainForwardAsRouted) {
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  (void)seen(app);
  struct Case {
    std::string what;
    un::Request request;
    std::string action;
    std::optional<std::string> text;
    std::vector<std::string> want;
  };
  // missed_bare has no user info, so its call-back event carries an empty number and a null
  // cdr_id.
  const un::Request missed{"missed-1", "t", "b", "missed-call", {{"number", "+1"}, {"cdr_id", "c7"}}};
  const un::Request missed_bare{"missed-unknown", "t", "b", "missed-call", {}};
  const un::Request chat{"chat-7", "t", "b", "chat-message", {{"peer_extension_id", "7"}}};
  const un::Request call{"s1", "t", "b", "incoming-call", {{"session_id", "s1"}}};
  const un::Request other_with_session{"x", "t", "b", "whatever", {{"session_id", "42"}}};
  const un::Request test_note{"selka-test-notification", "t", "b", std::nullopt, {}};
  const std::vector<Case> cases = {
      {"missed click", missed, "default", std::nullopt,
       {"show main", R"(event main missed-call-action {"action":"open-history","cdr_id":"c7","number":"+1"})"}},
      {"missed call back, no info", missed_bare, "call-back", std::nullopt,
       {"show main", R"(event main missed-call-action {"action":"call-back","cdr_id":null,"number":""})"}},
      {"chat mark as read", chat, "mark-as-read", std::nullopt,
       {R"(event main chat-action {"action":"mark-as-read","peer_extension_id":"7"})"}},
      {"chat reply keeps its spaces", chat, "reply", " hi there ",
       {R"(event main chat-action {"action":"reply","peer_extension_id":"7","text":" hi there "})"}},
      {"chat blank reply", chat, "reply", " \n\u00a0", {}},
      {"chat click", chat, "default", std::nullopt, {"show main"}},
      {"call accept", call, "accept", std::nullopt, {"show main", R"(event main call-action {"action":"accept","session_id":"s1"})"}},
      {"call reject", call, "reject", std::nullopt, {R"(event main call-action {"action":"reject","session_id":"s1"})"}},
      {"call click", call, "default", std::nullopt, {"show main"}},
      {"another category with a session id", other_with_session, "reject", std::nullopt,
       {R"(event main call-action {"action":"reject","session_id":"42"})"}},
      {"the test notification", test_note, "default", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Every response completes once, including those that emit no event.
    const int before = sim->completions();
    sim->add(c.request);
    ASSERT_TRUE(sim->respond(c.request.identifier, c.action, c.text)) << c.what;
    EXPECT_EQ(sim->completions(), before + 1) << c.what;
    EXPECT_EQ(seen(app), c.want) << c.what;
  }
}

TEST_F(NotificationsTest, SettingsWaitOnTheVirtualClockAndThePermissionAsksForSoundAndAlerts) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::set_clock(clock);
  // By the texts checked above, authorization 4 reads provisional and style 2 reads alert.
  sim->set_settings({4, 2});
  EXPECT_EQ(json::write_compact(to_json(read_settings())),
            R"({"alertStyle":"alert","authorization":"provisional","isBundled":true})");

  // The centre stops answering, so read_settings has to wait on the virtual clock.
  sim->set_answering(false);
  auto waiting = std::async(std::launch::async, [] { return read_settings(); });
  // Once the read's timer is pending, advancing the clock decides when it gives up.
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
  // One millisecond short of 3000, so the read is still waiting; the final millisecond ends it
  // with the undetermined record, isBundled still true.
  clock->advance(2999ms);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_EQ(json::write_compact(to_json(waiting.get())),
            R"({"alertStyle":"none","authorization":"notDetermined","isBundled":true})");

  // The permission request asks with 6, unlike the 4 sent at start-up, and waits up to 120000 ms
  // for an answer.
  auto asking = std::async(std::launch::async, [] { return request_permission(); });
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1 && !sim->authorization_requests().empty(); }));
  EXPECT_EQ(sim->authorization_requests().back(), 6);
  clock->advance(119'999ms);
  EXPECT_EQ(asking.wait_for(20ms), std::future_status::timeout);
  clock->advance(1ms);
  // After the permission wait ends, a fresh settings read starts a timer of its own.
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1; })) << "then the settings are read";
  // Three seconds covers that read's deadline, so the answer arrives with the bundle flag set even
  // though the centre never replied.
  clock->advance(3s);
  EXPECT_EQ(asking.get().is_bundled, true);
}

// Uses a HeadlessApp so the app can be stopped while its handle stays usable for further show
// calls.
TEST_F(NotificationsTest, AShowWhoseHandOffFailsAnswersFalse) {
  selka::testing::HeadlessApp app;
  ASSERT_TRUE(app.start(selka::testing::minimal_definition()));
  EXPECT_TRUE(show_incoming_call(app.handle(), {"s1", std::nullopt, std::nullopt}));
  ASSERT_TRUE(eventually([&] { return sim->history().size() == 1; }));
  ASSERT_TRUE(app.stop().has_value());
  // After stop the hand-off to the app fails, so both shows answer false and history still holds
  // only the first post.
  EXPECT_FALSE(show_incoming_call(app.handle(), {"s2", std::nullopt, std::nullopt}));
  EXPECT_FALSE(show_test(app.handle(), "t", "b"));
  EXPECT_EQ(sim->history().size(), 1u);
}

}  // namespace
}  // namespace selka::notifications
