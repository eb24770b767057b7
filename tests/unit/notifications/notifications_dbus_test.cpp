// The freedesktop backend against a fake notification server on a private
// session bus: what Notify receives, replacement by identifier, closing on
// removal, actions and inline replies coming back as the page's events, and
// an absent server that answers the settings at once.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/facilities.hpp"
#include "fake_notification_server.hpp"
#include "notifications/notifications.hpp"
#include "platform/user_notifications/user_notifications.hpp"
#include "runtime/runtime.hpp"
#include "support/running_app.hpp"

namespace selka::notifications {
namespace {

using namespace std::chrono_literals;
using selka::testing::FakeServer;

// Runs each test with the program counted as installed, so show commands reach the freedesktop
// centre instead of answering false; the base fixture's TearDown takes the rule back.
class FreedesktopTest : public NotificationsBusTest {
 protected:
  void SetUp() override {
    NotificationsBusTest::SetUp();
    if (IsSkipped()) return;
    set_bundle_test([] { return true; });
  }
  // take_log drains the backend's log, so each call returns only the page events and "show main"
  // requests logged since the previous call.
  static std::vector<std::string> events(selka::testing::RunningApp& app) {
    std::vector<std::string> out;
    for (auto& line : selka::testing::requests(app.backend.take_log()))
      if (line.starts_with("event ") || line == "show main") out.push_back(line);
    return out;
  }
};

TEST_F(FreedesktopTest, NotifySendsTheTextsActionsAndReplacesAndClosesByIdentifier) {
  // The server's settings are awaited on the runtime clock, virtual here:
  // a slow bus is waited for, never taken for an absent server.
  runtime::set_clock(std::make_shared<runtime::VirtualClock>());
  // Passing true makes GetCapabilities list inline-reply, which the chat notification below needs
  // for its Reply action.
  FakeServer server(bus->address(), true);
  ASSERT_TRUE(server.owned());
  platform::FacilitiesScope facilities(platform::FacilitiesScope::altered([&](platform::Facilities& f) {
    f.notifications = freedesktop_center();
  }));
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(app.call("show_incoming_call_notification", R"({"payload":{"sessionId":"s1","callName":"Ada"}})").payload_json, "true");
  // Same sessionId as the first call, so this one goes out as a replacement rather than as a new
  // notification.
  EXPECT_EQ(app.call("show_incoming_call_notification", R"({"payload":{"sessionId":"s1","callName":"Bo"}})").payload_json, "true");
  EXPECT_EQ(app.call("show_chat_message_notification", R"({"payload":{"peerExtensionId":"7","senderName":"Cy","body":"hi"}})").payload_json, "true");
  // Notify reaches the server on its own thread, so the test polls until all three calls are
  // recorded.
  ASSERT_TRUE(selka::testing::eventually([&] { return server.received().size() == 3; }));
  auto got = server.received();
  EXPECT_EQ(got[0].app, "Selka");
  EXPECT_EQ(got[0].summary, "Ada");
  EXPECT_EQ(got[0].body, "Incoming call");
  EXPECT_EQ(got[0].replaces, 0u);
  // Actions arrive as flat key and label pairs; the "default" key with an empty label stands for a
  // click on the body.
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "", "accept", "Accept", "reject", "Decline"}));
  EXPECT_EQ(got[0].hints.at("desktop-entry"), "com.drennet.selka");
  EXPECT_EQ(got[0].icon, "com.drennet.selka") << "the program's icon in the theme";
  EXPECT_EQ(got[1].summary, "Bo");
  // The fake's counter starts at zero, so the first Notify got 1; the repeat kept 1 without
  // advancing the counter, which leaves 2 for the chat message.
  EXPECT_EQ(got[1].replaces, 1u) << "the same identifier replaces the shown notification";
  EXPECT_EQ(got[2].actions,
            (std::vector<std::string>{"default", "", "inline-reply", "Reply", "mark-as-read", "Mark as read"}));
  EXPECT_EQ(got[2].hints.at("x-kde-reply-placeholder-text"), "Message");

  (void)events(app);
  // Identifier 2 is the chat message from Cy and 1 is the call s1; the reply's surrounding spaces
  // must reach the page unchanged.
  server.emit("NotificationReplied", g_variant_new("(us)", 2u, " on my way "));
  server.emit("ActionInvoked", g_variant_new("(us)", 1u, "reject"));
  std::vector<std::string> seen;
  // Each poll drains the log, so lines are collected across polls rather than read once.
  ASSERT_TRUE(selka::testing::eventually([&] {
    for (auto& e : events(app)) seen.push_back(e);
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(event main chat-action {"action":"reply","peer_extension_id":"7","text":" on my way "})",
                      R"(event main call-action {"action":"reject","session_id":"s1"})"}));

  // Closing the call window for s1 withdraws its notification, which the server records as
  // CloseNotification for identifier 1.
  EXPECT_TRUE(app.call("close_call_window", R"({"payload":{"sessionId":"s1"}})").ok);
  ASSERT_TRUE(selka::testing::eventually([&] { return !server.closed().empty(); }));
  EXPECT_EQ(server.closed(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(app.call("get_mac_notification_settings").payload_json,
            R"({"alertStyle":"banner","authorization":"authorized","isBundled":true})");
}

// No FakeServer owns the notification name on this bus and the clock is the real one, yet the show
// still answers true and both settings calls return the undetermined record without holding the
// test up.
TEST_F(FreedesktopTest, WithoutAServerTheSettingsAreUndecidedAtOnceAndNothingBlocks) {
  platform::FacilitiesScope facilities(platform::FacilitiesScope::altered([&](platform::Facilities& f) {
    f.notifications = freedesktop_center();
  }));
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(app.call("show_test_notification", R"({"title":"t","body":"b"})").payload_json, "true");
  const std::string undecided = R"({"alertStyle":"none","authorization":"notDetermined","isBundled":true})";
  EXPECT_EQ(app.call("get_mac_notification_settings").payload_json, undecided);
  EXPECT_EQ(app.call("request_mac_notification_permission").payload_json, undecided);
}

// Drives the centre directly, without a running app, against a server that does not list
// inline-reply.
TEST_F(FreedesktopTest, WithoutInlineRepliesTheChatOffersNoReplyField) {
  FakeServer server(bus->address(), false);
  ASSERT_TRUE(server.owned());
  auto centre = freedesktop_center();
  // Categories built from no titles, so default labels such as "Mark as read" are used.
  centre->set_categories(categories_for({}));
  centre->add(chat_message_request({"7", "Cy", "hi"}));
  ASSERT_TRUE(selka::testing::eventually([&] { return server.received().size() == 1; }));
  // Without the capability the reply pair is dropped and no placeholder hint is sent.
  EXPECT_EQ(server.received()[0].actions, (std::vector<std::string>{"default", "", "mark-as-read", "Mark as read"}));
  EXPECT_FALSE(server.received()[0].hints.contains("x-kde-reply-placeholder-text"));
}

}  // namespace
}  // namespace selka::notifications
