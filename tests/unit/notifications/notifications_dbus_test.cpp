// The freedesktop backend against a fake notification server on a private
// session bus: what Notify receives, replacement by identifier, closing on
// removal, actions and inline replies coming back as the page's events, and
// an absent server that answers the settings at once.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "notifications/notifications.hpp"
#include "platform/user_notifications.hpp"
#include "support/private_services.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"

namespace selka::notifications {
namespace {

using namespace std::chrono_literals;
namespace un = platform::user_notifications;

constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
<signal name="NotificationReplied"><arg type="u"/><arg type="s"/></signal>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)";

// One Notify as the server received it.
struct Received {
  std::string app, summary, body;
  std::uint32_t replaces = 0;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;
};

// The server: owns org.freedesktop.Notifications on the bus, on a thread
// with a main context of its own.
class FakeServer {
 public:
  FakeServer(std::string address, bool inline_reply) : address_(std::move(address)), inline_reply_(inline_reply) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return owned_ || failed_; });
  }
  ~FakeServer() {
    // Without the name the thread has ended already, its loop never ran.
    if (owned_)
      g_main_context_invoke(
          context_,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<Received> received() {
    std::lock_guard lock(m_);
    return received_;
  }
  std::vector<std::uint32_t> closed() {
    std::lock_guard lock(m_);
    return closed_;
  }
  void emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, parameters, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = bus_ ? g_dbus_node_info_new_for_xml(kXml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable = {&FakeServer::on_call, nullptr, nullptr, {}};
    if (node)
      g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
    GVariant* r = bus_ ? g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "RequestName",
                                                     g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                     G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                       : nullptr;
    {
      std::lock_guard lock(m_);
      owned_ = r != nullptr;
      failed_ = !owned_;
    }
    if (r) g_variant_unref(r);
    cv_.notify_all();
    if (owned_) g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer raw) {
    auto* self = static_cast<FakeServer*>(raw);
    const std::string name = method;
    if (name == "Notify") {
      Received got;
      const gchar *app, *icon, *summary, *body;
      GVariantIter *actions, *hints;
      gint32 timeout;
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &got.replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      got.app = app;
      got.summary = summary;
      got.body = body;
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) got.actions.push_back(a);
      const gchar* key;
      GVariant* value;
      while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        got.hints[key] = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "?";
        g_variant_unref(value);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      std::uint32_t id;
      {
        std::lock_guard lock(self->m_);
        id = got.replaces ? got.replaces : ++self->next_;
        self->received_.push_back(std::move(got));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
      std::uint32_t id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        std::lock_guard lock(self->m_);
        self->closed_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "actions");
      g_variant_builder_add(&caps, "s", "body");
      if (self->inline_reply_) g_variant_builder_add(&caps, "s", "inline-reply");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    }
  }

  std::string address_;
  bool inline_reply_;
  std::mutex m_;
  std::condition_variable cv_;
  bool owned_ = false, failed_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::uint32_t next_ = 0;
  std::vector<Received> received_;
  std::vector<std::uint32_t> closed_;
};

class FreedesktopTest : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    selka::testing::TempHome::SetUp();
    if (auto why = selka::testing::missing_program("/usr/bin/dbus-daemon")) GTEST_SKIP() << *why;
    bus = std::make_unique<selka::testing::PrivateBus>();
    if (bus->skip_reason()) GTEST_SKIP() << *bus->skip_reason();
    set_bundle_test([] { return true; });
  }
  void TearDown() override {
    un::set_center(nullptr);
    set_bundle_test(nullptr);
    selka::testing::TempHome::TearDown();
  }
  static std::vector<std::string> events(selka::testing::RunningApp& app) {
    std::vector<std::string> out;
    for (auto& line : selka::testing::requests(app.backend.take_log()))
      if (line.starts_with("event ") || line == "show main") out.push_back(line);
    return out;
  }
  std::unique_ptr<selka::testing::PrivateBus> bus;
};

TEST_F(FreedesktopTest, NotifySendsTheTextsActionsAndReplacesAndClosesByIdentifier) {
  FakeServer server(bus->address(), true);
  ASSERT_TRUE(server.owned());
  un::set_center(un::make_freedesktop_center("Selka", "com.drennet.selka", bus->address()));
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(app.call("show_incoming_call_notification", R"({"payload":{"sessionId":"s1","callName":"Ada"}})").payload_json, "true");
  EXPECT_EQ(app.call("show_incoming_call_notification", R"({"payload":{"sessionId":"s1","callName":"Bo"}})").payload_json, "true");
  EXPECT_EQ(app.call("show_chat_message_notification", R"({"payload":{"peerExtensionId":"7","senderName":"Cy","body":"hi"}})").payload_json, "true");
  ASSERT_TRUE(selka::testing::eventually([&] { return server.received().size() == 3; }));
  auto got = server.received();
  EXPECT_EQ(got[0].app, "Selka");
  EXPECT_EQ(got[0].summary, "Ada");
  EXPECT_EQ(got[0].body, "Incoming call");
  EXPECT_EQ(got[0].replaces, 0u);
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "", "accept", "Accept", "reject", "Decline"}));
  EXPECT_EQ(got[0].hints.at("desktop-entry"), "com.drennet.selka");
  EXPECT_EQ(got[1].summary, "Bo");
  EXPECT_EQ(got[1].replaces, 1u) << "the same identifier replaces the shown notification";
  EXPECT_EQ(got[2].actions,
            (std::vector<std::string>{"default", "", "inline-reply", "Reply", "mark-as-read", "Mark as read"}));
  EXPECT_EQ(got[2].hints.at("x-kde-reply-placeholder-text"), "Message");

  (void)events(app);
  server.emit("NotificationReplied", g_variant_new("(us)", 2u, " on my way "));
  server.emit("ActionInvoked", g_variant_new("(us)", 1u, "reject"));
  std::vector<std::string> seen;
  ASSERT_TRUE(selka::testing::eventually([&] {
    for (auto& e : events(app)) seen.push_back(e);
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(event main chat-action {"action":"reply","peer_extension_id":"7","text":" on my way "})",
                      R"(event main call-action {"action":"reject","session_id":"s1"})"}));

  EXPECT_TRUE(app.call("close_call_window", R"({"payload":{"sessionId":"s1"}})").ok);
  ASSERT_TRUE(selka::testing::eventually([&] { return !server.closed().empty(); }));
  EXPECT_EQ(server.closed(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(app.call("get_mac_notification_settings").payload_json,
            R"({"alertStyle":"banner","authorization":"authorized","isBundled":true})");
}

TEST_F(FreedesktopTest, WithoutAServerTheSettingsAreUndecidedAtOnceAndNothingBlocks) {
  un::set_center(un::make_freedesktop_center("Selka", "com.drennet.selka", bus->address()));
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(app.call("show_test_notification", R"({"title":"t","body":"b"})").payload_json, "true");
  const std::string undecided = R"({"alertStyle":"none","authorization":"notDetermined","isBundled":true})";
  EXPECT_EQ(app.call("get_mac_notification_settings").payload_json, undecided);
  EXPECT_EQ(app.call("request_mac_notification_permission").payload_json, undecided);
}

TEST_F(FreedesktopTest, WithoutInlineRepliesTheChatOffersNoReplyField) {
  FakeServer server(bus->address(), false);
  ASSERT_TRUE(server.owned());
  auto centre = un::make_freedesktop_center("Selka", "com.drennet.selka", bus->address());
  centre->set_categories(categories_for({}));
  centre->add(chat_message_request({"7", "Cy", "hi"}));
  ASSERT_TRUE(selka::testing::eventually([&] { return server.received().size() == 1; }));
  EXPECT_EQ(server.received()[0].actions, (std::vector<std::string>{"default", "", "mark-as-read", "Mark as read"}));
  EXPECT_FALSE(server.received()[0].hints.contains("x-kde-reply-placeholder-text"));
}

}  // namespace
}  // namespace selka::notifications
