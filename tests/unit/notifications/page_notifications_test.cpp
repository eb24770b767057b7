// The page's own `notification.*` service as the program composes it: on the
// user-notification seam, against the simulated centre (what it posts and
// removes, the permission read from the server's settings, the user's
// answers as page events) and against a fake notification server on a
// private session bus, beside the program's own call notifications.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>

#include "platform/facilities.hpp"
#include "fake_notification_server.hpp"
#include "json/record.hpp"
#include "notifications/notifications.hpp"
#include "platform/page_notifications/page_notifications.hpp"
#include "platform/user_notifications/user_notifications.hpp"
#include "runtime/runtime.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"

namespace selka::notifications {
namespace {

using namespace std::chrono_literals;
namespace un = platform::user_notifications;
using selka::testing::FakeServer;
using selka::testing::RunningApp;

// The page's answer: the value, or the rejection text as {"error": ...}.
json::Value call(RunningApp& app, const std::string& command, const json::Value& args = json::Value::object()) {
  // app.call hands back both the ok flag and a JSON payload, and the payload is parsed whichever
  // way the call went. On a rejection the payload is the error text, so wrapping it as {"error":
  // text} lets a test compare answers and rejections alike with one EXPECT_EQ.
  auto outcome = app.call(command, json::write_compact(args));
  auto value = json::parse(outcome.payload_json);
  EXPECT_TRUE(value) << outcome.payload_json;
  // An unparsable payload has already failed the test above; returning null keeps the caller's
  // comparison from throwing.
  if (!value) return nullptr;
  return outcome.ok ? *value : json::Value{{"error", *value}};
}

// The notification events the pages got since the last look, as
// {"target", "name", "payload"}.
std::vector<json::Value> page_events(RunningApp& app) {
  std::vector<json::Value> out;
  // take_events drains the backend's queue, so each look sees only events raised since the last
  // one. Events under other names are taken here too and are lost to any later look.
  for (auto& e : app.backend.take_events()) {
    if (!e.name.starts_with("notification://")) continue;
    // A missing payload is read as JSON null; an unparsable one ends up as a default json::Value.
    auto payload = json::parse(e.payload_json.value_or("null"));
    out.push_back({{"target", e.target}, {"name", e.name}, {"payload", payload ? *payload : json::Value()}});
  }
  return out;
}

// What a listening `main` hears of an answer to the notification n.
json::Value action_heard(std::string action, json::Value input, json::Value n) {
  // Starts from the full record a page hears, with every optional field defaulted. The keys of n
  // then overwrite it, so callers list only what they set: for example {"id":7,"title":"Ada"}
  // gives id 7 and title "Ada", body null, silent false.
  json::Value record = {{"id", 0},         {"title", ""},         {"body", nullptr},
                        {"channelId", nullptr}, {"group", nullptr}, {"actionTypeId", nullptr},
                        {"silent", false},  {"extra", nullptr}};
  for (auto it = n.begin(); it != n.end(); ++it) record[it.key()] = it.value();
  return {{"target", "main"},
          {"name", "notification://actionPerformed"},
          {"payload", {{"actionId", std::move(action)}, {"inputValue", std::move(input)}, {"notification", record}}}};
}

std::vector<std::int32_t> active_ids(RunningApp& app) {
  std::vector<std::int32_t> ids;
  // The ids come out in the order get_active lists them, so comparisons with a vector also check
  // that order.
  for (const auto& n : call(app, "notification.get_active")) ids.push_back(n["id"].get<std::int32_t>());
  return ids;
}

// One action of each kind: a foreground one, a destructive one and a text-input one. The first
// test checks that each maps to its own option or flag.
const json::Value kCallType = {{"id", "call"},
                               {"actions",
                                {{{"id", "answer"}, {"title", "Answer"}, {"foreground", true}},
                                 {{"id", "reject"}, {"title", "Reject"}, {"destructive", true}},
                                 {{"id", "say"}, {"title", "Say"}, {"input", true}}}}};

class PageNotificationsTest : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    selka::testing::TempHome::SetUp();
    // The page's centre and the program's centre are two separate simulations, so each test can
    // tell what the page posted from what the program posted.
    sim = std::make_shared<un::SimulatedCenter>();
    // The scope swaps in both centres until facilities_ is reset in TearDown; the lambda reads the
    // sim and program members captured through this.
    facilities_.emplace(platform::FacilitiesScope::altered([&](platform::Facilities& f) {
      f.page_notifications = sim;
      f.notifications = program;
    }));
    // Installed: the program registers its own categories at start-up.
    set_bundle_test([] { return true; });
  }
  void TearDown() override {
    // Tear-down runs in reverse: the facilities go first, then the bundle hook, then any virtual
    // clock a test installed, so nothing leaks into the next test.
    facilities_.reset();
    set_bundle_test(nullptr);
    runtime::set_clock(nullptr);
    selka::testing::TempHome::TearDown();
  }
  std::shared_ptr<un::SimulatedCenter> sim;
  // Initialised at construction, so it already exists when SetUp's lambda hands it to the
  // facilities.
  std::shared_ptr<un::SimulatedCenter> program = std::make_shared<un::SimulatedCenter>();
  std::optional<platform::FacilitiesScope> facilities_;
};

TEST_F(PageNotificationsTest, PostsTheTextsUnderTheIdReplacesAndRemoves) {
  RunningApp app;
  ASSERT_TRUE(app.ready());
  // Nothing reaches the server before the page has asked.
  EXPECT_EQ(call(app, "notification.notify", {{"options", {{"title", "early"}}}}),
            json::Value({{"error", "notification permission is not granted"}}));
  // The refused notify left no trace on the server, not even one history entry.
  EXPECT_TRUE(sim->history().empty());
  // Under the simulated centre's default settings the request answers "granted", which opens
  // posting for the rest of the test.
  ASSERT_EQ(call(app, "notification.request_permission"), "granted");

  ASSERT_EQ(call(app, "notification.register_action_types", {{"types", json::Value::array({kCallType})}}), nullptr);
  // show answers with the id it was given.
  ASSERT_EQ(call(app, "notification.show",
                 {{"options", {{"id", 5}, {"title", "Ada"}, {"body", "Incoming call"}, {"actionTypeId", "call"}}}}),
            5);
  // notify answers null instead of an id. Its post is expected below under identifier "2", and
  // channelId "chat" gives it no category.
  ASSERT_EQ(call(app, "notification.notify", {{"options", {{"title", "No body"}, {"channelId", "chat"}}}}), nullptr);
  // Same id 5 and no actionTypeId: this post replaces the first one and carries no category.
  ASSERT_EQ(call(app, "notification.show", {{"options", {{"id", 5}, {"title", "Bo"}, {"body", "Still ringing"}}}}), 5);

  struct Posted {
    std::string identifier, title, body;
    std::optional<std::string> category;
  };
  // The identifier is the page's id written as decimal text, an absent body is posted as "", and
  // only actionTypeId becomes a category.
  const std::vector<Posted> want = {{"5", "Ada", "Incoming call", "call"},
                                    {"2", "No body", "", std::nullopt},
                                    {"5", "Bo", "Still ringing", std::nullopt}};
  // history keeps every post in order, replacements included, so it holds three entries while only
  // two are delivered.
  auto history = sim->history();
  ASSERT_EQ(history.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(history[i].identifier, want[i].identifier) << i;
    EXPECT_EQ(history[i].title, want[i].title) << i;
    EXPECT_EQ(history[i].body, want[i].body) << i;
    EXPECT_EQ(history[i].category, want[i].category) << i;
    // No page data travels in user_info; extra stays on the page's side.
    EXPECT_TRUE(history[i].user_info.empty()) << i;
  }
  // The same id replaced the shown notification on the server and in the list.
  ASSERT_EQ(sim->delivered().size(), 2u);
  // Only the replacement's title "Bo" is delivered for id 5.
  EXPECT_EQ(sim->delivered()[0].title, "Bo");
  // The active list holds each id once, after the replacement.
  EXPECT_EQ(active_ids(app), (std::vector<std::int32_t>{2, 5}));

  // Exactly one category, built from kCallType. The program's own categories go to the other
  // centre.
  auto categories = sim->categories();
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0].identifier, "call");
  ASSERT_EQ(categories[0].actions.size(), 3u);
  EXPECT_EQ(categories[0].actions[0].options, un::OPTION_FOREGROUND);
  EXPECT_EQ(categories[0].actions[1].options, un::OPTION_DESTRUCTIVE);
  EXPECT_TRUE(categories[0].actions[2].text_input);
  EXPECT_FALSE(categories[0].actions[1].text_input);

  // Id 99 was never shown; it is ignored without a rejection while 5 is removed.
  ASSERT_EQ(call(app, "notification.remove_active", {{"notifications", {5, 99}}}), nullptr);
  ASSERT_EQ(sim->delivered().size(), 1u);
  EXPECT_EQ(sim->delivered()[0].identifier, "2");
  EXPECT_EQ(active_ids(app), (std::vector<std::int32_t>{2}));
  // Nothing was scheduled, so the pending list is an empty array rather than null.
  EXPECT_EQ(call(app, "notification.get_pending"), json::Value::array());

  // The program's own centre saw none of it, and kept its own categories.
  EXPECT_TRUE(program->history().empty());
  std::vector<std::string> program_categories;
  for (const auto& c : program->categories()) program_categories.push_back(c.identifier);
  // The program registered these three at start-up because the bundle test answers true; they come
  // back in this order.
  EXPECT_EQ(program_categories, (std::vector<std::string>{"incoming-call", "missed-call", "chat-message"}));
}

TEST_F(PageNotificationsTest, ThePermissionIsTheServersSettingsAsTheyStand) {
  struct Case {
    std::string what;
    un::Settings settings;
    std::string state;
  };
  // The cases run in order on one app, and each re-reads the settings, so the answer follows the
  // server as it stands with no earlier answer kept. The last case gets "granted" straight after
  // "no server".
  const Case cases[] = {
      {"a server", {2, 1}, "granted"},
      {"provisional", {3, 1}, "granted"},
      {"refused", {1, 0}, "denied"},
      {"no server", {0, 0}, "prompt"},
      {"a server that came later", {2, 1}, "granted"},
  };
  RunningApp app;
  ASSERT_TRUE(app.ready());
  // Before any request the state is "prompt", whatever the server's settings.
  EXPECT_EQ(call(app, "notification.permission_state"), "prompt");
  for (const auto& c : cases) {
    sim->set_settings(c.settings);
    EXPECT_EQ(call(app, "notification.request_permission"), c.state) << c.what;
    EXPECT_EQ(call(app, "notification.permission_state"), c.state) << c.what;
    EXPECT_EQ(call(app, "notification.check_permissions"), json::Value({{"display", c.state}})) << c.what;
    EXPECT_EQ(call(app, "notification.is_permission_granted"), c.state == "granted") << c.what;
    // Each case tries to post under id 1, so a granted case replaces the previous granted post.
    const json::Value posted = call(app, "notification.show", {{"options", {{"id", 1}, {"title", c.what}}}});
    if (c.state == "granted")
      EXPECT_EQ(posted, 1) << c.what;
    else
      EXPECT_EQ(posted, json::Value({{"error", "notification permission is not granted"}})) << c.what;
  }
  // Three posts, one for each granted case; the denied and prompt cases posted nothing.
  EXPECT_EQ(sim->history().size(), 3u);
}

TEST_F(PageNotificationsTest, AServerThatNeverAnswersLeavesThePromptAfterThreeSeconds) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::set_clock(clock);
  sim->set_answering(false);
  // The centre is built directly around a factory that hands back the simulation, with no app
  // running.
  platform::page_notifications::ServerNotificationCenter centre([this] { return sim; });
  auto asking = std::async(std::launch::async, [&] { return centre.request_permission(); });
  // One pending timer on the virtual clock shows the centre has begun its timed wait for the
  // server's settings.
  ASSERT_TRUE(selka::testing::eventually([&] { return clock->pending() == 1; }));
  // Nothing is held while the server is awaited.
  EXPECT_EQ(centre.permission(), platform::page_notifications::Permission::Prompt);
  // At 2999 ms the request is still waiting; the 20 ms real wait shows it is not done yet.
  clock->advance(2999ms);
  EXPECT_EQ(asking.wait_for(20ms), std::future_status::timeout);
  // The last millisecond reaches the 3000 ms limit, and the request gives up with Prompt.
  clock->advance(1ms);
  EXPECT_EQ(asking.get(), platform::page_notifications::Permission::Prompt);
  platform::page_notifications::Notification n;
  n.id = 1;
  n.title = "x";
  // Without a granted permission post returns an empty optional and sends nothing.
  EXPECT_FALSE(centre.post(n).has_value());
  EXPECT_TRUE(sim->history().empty());
}

TEST_F(PageNotificationsTest, AnswersReachThePageAndTakeTheNotificationOffTheList) {
  RunningApp app;
  ASSERT_TRUE(app.ready());
  ASSERT_EQ(call(app, "notification.request_permission"), "granted");
  // Only a page that listens for actionPerformed is sent the answers as events.
  ASSERT_EQ(call(app, "notification.register_listener", {{"event", "actionPerformed"}}), nullptr);
  ASSERT_EQ(call(app, "notification.register_action_types", {{"types", json::Value::array({kCallType})}}), nullptr);
  // Four notifications with ids 7 to 10 carry extra, so the test can see that extra comes back in
  // the event record.
  for (int id : {7, 8, 9, 10})
    ASSERT_EQ(call(app, "notification.show",
                   {{"options", {{"id", id}, {"title", "Ada"}, {"actionTypeId", "call"}, {"extra", {{"n", id}}}}}}),
              id);
  (void)page_events(app);

  struct Case {
    std::int32_t id;
    std::string action;
    std::optional<std::string> text;
    std::string heard_action;
  };
  const Case cases[] = {
      {7, "default", std::nullopt, "tap"},
      {8, "reject", std::nullopt, "reject"},
      {9, "say", " on my way ", "say"},
  };
  for (const auto& c : cases) {
    // respond reports whether a delivered notification had that identifier, here the page id as
    // text.
    ASSERT_TRUE(sim->respond(std::to_string(c.id), c.action, c.text)) << c.id;
    // The expected record holds what the page posted for that id; action_heard fills in the
    // defaults for the rest.
    const json::Value shown = {{"id", c.id}, {"title", "Ada"}, {"actionTypeId", "call"}, {"extra", {{"n", c.id}}}};
    EXPECT_EQ(page_events(app), (std::vector<json::Value>{action_heard(
                                    c.heard_action, c.text ? json::Value(*c.text) : json::Value(nullptr), shown)}))
        << c.id;
  }
  // Each answered notification has left the active list; only the unanswered 10 remains.
  EXPECT_EQ(active_ids(app), (std::vector<std::int32_t>{10}));
  // Dismissed on the desktop: off the list, and the page hears nothing.
  ASSERT_TRUE(sim->dismiss("10"));
  EXPECT_EQ(active_ids(app), (std::vector<std::int32_t>{}));
  EXPECT_TRUE(page_events(app).empty());
  // Answers to page notifications record no completion on the program's centre.
  EXPECT_EQ(program->completions(), 0);
}

class PageNotificationsOnTheBusTest : public NotificationsBusTest {};

TEST_F(PageNotificationsOnTheBusTest, APagePostedNotificationArrivesWithItsContentsBesideTheProgramsOwn) {
  // The server's settings are awaited on the runtime clock, virtual here:
  // a slow bus is waited for, never taken for an absent server.
  runtime::set_clock(std::make_shared<runtime::VirtualClock>());
  // The fake server must own its place on the private bus before the centres start talking to it.
  FakeServer server(bus->address(), true);
  ASSERT_TRUE(server.owned());
  // With the bundle test true the program registers its own call categories, which the second
  // notification below relies on.
  set_bundle_test([] { return true; });
  // Both facilities are freedesktop centres on the same bus, one for the page and one for the
  // program.
  platform::FacilitiesScope facilities(platform::FacilitiesScope::altered([&](platform::Facilities& f) {
    f.notifications = freedesktop_center();
    f.page_notifications = freedesktop_center();
  }));
  RunningApp app;
  ASSERT_TRUE(app.ready());
  ASSERT_EQ(call(app, "notification.request_permission"), "granted");
  ASSERT_EQ(call(app, "notification.register_listener", {{"event", "actionPerformed"}}), nullptr);
  ASSERT_EQ(call(app, "notification.register_action_types", {{"types", json::Value::array({kCallType})}}), nullptr);
  ASSERT_EQ(call(app, "notification.show",
                 {{"options", {{"id", 5}, {"title", "Ada"}, {"body", "Incoming call"}, {"actionTypeId", "call"}}}}),
            5);
  // Delivery is asynchronous, so the test polls until the server has received the first
  // notification.
  ASSERT_TRUE(selka::testing::eventually([&] { return server.received().size() == 1; }));
  // The program's own notification on the same server keeps its own actions.
  EXPECT_EQ(app.call("show_incoming_call_notification", R"({"payload":{"sessionId":"s1","callName":"Cy"}})").payload_json,
            "true");
  // Two connections: the server hears them in the order they are sent only
  // when each waits for the one before.
  ASSERT_TRUE(selka::testing::eventually([&] { return server.received().size() == 2; }));
  // The same page id 5 again, sent only after the program's notification has arrived, so the
  // server numbers them in this order.
  ASSERT_EQ(call(app, "notification.show",
                 {{"options", {{"id", 5}, {"title", "Ada"}, {"body", "Still ringing"}, {"actionTypeId", "call"}}}}),
            5);
  ASSERT_TRUE(selka::testing::eventually([&] { return server.received().size() == 3; }));

  auto got = server.received();
  EXPECT_EQ(got[0].app, "Selka");
  EXPECT_EQ(got[0].summary, "Ada");
  EXPECT_EQ(got[0].body, "Incoming call");
  // 0 asks the server for a new notification; the server gives it number 1.
  EXPECT_EQ(got[0].replaces, 0u);
  // Actions go as key and label pairs: "default" with an empty label first, then each action of
  // the type. The text-input action "say" is sent under the key "inline-reply" with its label.
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "", "answer", "Answer", "reject", "Reject",
                                                      "inline-reply", "Say"}));
  EXPECT_EQ(got[0].hints.at("desktop-entry"), "com.drennet.selka");
  // The text-input action's label is also given as the reply button's text.
  EXPECT_EQ(got[0].hints.at("x-kde-reply-submit-button-text"), "Say");
  EXPECT_EQ(got[1].summary, "Cy");
  // The program's call notification keeps its own accept and reject pair; kCallType does not touch
  // it.
  EXPECT_EQ(got[1].actions, (std::vector<std::string>{"default", "", "accept", "Accept", "reject", "Decline"}));
  EXPECT_EQ(got[2].summary, "Ada");
  EXPECT_EQ(got[2].body, "Still ringing");
  // Page id 5 was first posted as server number 1, so the update names 1 as the one it replaces.
  EXPECT_EQ(got[2].replaces, 1u) << "the same id replaces the shown notification";
  EXPECT_EQ(got[2].actions, got[0].actions);

  // The server's numbers come back as the page's id, the inline field as the
  // page's text-input action; the program's number stays the program's.
  (void)page_events(app);
  // Server number 1 maps back to page id 5, and the inline reply arrives as the page's "say"
  // action with text "soon".
  server.emit("NotificationReplied", g_variant_new("(us)", 1u, "soon"));
  // Number 2 belongs to the program's notification, so this accept is not heard by the page.
  server.emit("ActionInvoked", g_variant_new("(us)", 2u, "accept"));
  // The replied-to page notification leaves the active list.
  ASSERT_TRUE(selka::testing::eventually([&] { return active_ids(app).empty(); }));
  // Each page_events look drains the queue, so events are gathered across polls.
  std::vector<json::Value> heard;
  ASSERT_TRUE(selka::testing::eventually([&] {
    for (auto& e : page_events(app)) heard.push_back(e);
    return !heard.empty();
  }));
  // Exactly one event, carrying the latest contents shown under id 5; the program's accept is
  // absent.
  EXPECT_EQ(heard, (std::vector<json::Value>{action_heard(
                       "say", "soon", {{"id", 5}, {"title", "Ada"}, {"body", "Still ringing"}, {"actionTypeId", "call"}})}));

  // A removal closes it on the server; a close by the server takes it off the list.
  ASSERT_EQ(call(app, "notification.show", {{"options", {{"id", 6}, {"title", "Six"}}}}), 6);
  ASSERT_EQ(call(app, "notification.show", {{"options", {{"id", 7}, {"title", "Seven"}}}}), 7);
  ASSERT_TRUE(selka::testing::eventually([&] { return server.received().size() == 5; }));
  ASSERT_EQ(call(app, "notification.remove_active", {{"notifications", {6}}}), nullptr);
  ASSERT_TRUE(selka::testing::eventually([&] { return !server.closed().empty(); }));
  // Removing page id 6 closes server number 3 and nothing else.
  EXPECT_EQ(server.closed(), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(active_ids(app), (std::vector<std::int32_t>{7}));
  // A close reported by the server for number 4 takes page id 7 off the list.
  server.emit("NotificationClosed", g_variant_new("(uu)", 4u, 2u));
  ASSERT_TRUE(selka::testing::eventually([&] { return active_ids(app).empty(); }));
}

TEST_F(PageNotificationsOnTheBusTest, WithoutAServerThePermissionStaysAPromptAtOnceAndNothingIsPosted) {
  platform::FacilitiesScope facilities(platform::FacilitiesScope::altered([&](platform::Facilities& f) {
    f.page_notifications = freedesktop_center();
  }));
  RunningApp app;
  ASSERT_TRUE(app.ready());
  // With no fake server on the bus the request answers "prompt" at once, with no timed wait.
  EXPECT_EQ(call(app, "notification.request_permission"), "prompt");
  EXPECT_EQ(call(app, "notification.is_permission_granted"), false);
  EXPECT_EQ(call(app, "notification.notify", {{"options", {{"title", "x"}}}}),
            json::Value({{"error", "notification permission is not granted"}}));
  // Nothing was posted, so the active list is an empty array.
  EXPECT_EQ(call(app, "notification.get_active"), json::Value::array());
}

}  // namespace
}  // namespace selka::notifications
