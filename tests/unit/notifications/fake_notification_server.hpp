// A fake freedesktop notification server for the tests: it owns
// org.freedesktop.Notifications on a private bus, on a thread with a main
// context of its own, records every Notify and CloseNotification, and emits
// the server's signals when a test plays the user. Beside it, the fixture of
// the tests that run against it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "glib/bus_thread.hpp"
#include "glib/gobject_ptr.hpp"
#include "notifications/notifications.hpp"
#include "platform/user_notifications/user_notifications.hpp"
#include "runtime/runtime.hpp"
#include "support/bus_name.hpp"
#include "support/private_buses.hpp"

namespace selka::testing {

constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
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
  std::string app, icon, summary, body;
  std::uint32_t replaces = 0;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;
};

// The server: owns org.freedesktop.Notifications on the bus, on a thread
// with a main context of its own.
class FakeServer {
 public:
  FakeServer(std::string address, bool inline_reply)
      : inline_reply_(inline_reply), thread_("fake-notify", G_BUS_TYPE_SESSION, std::move(address)) {
    owned_ = thread_.start([this](GDBusConnection* bus) { return serve(bus); }) && thread_.wait_ready();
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
    GDBusConnection* bus = thread_.connection();
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, parameters, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

 private:
  bool serve(GDBusConnection* bus) {
    const glib::Owned<GDBusNodeInfo, g_dbus_node_info_unref> node(
        g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr));
    static const GDBusInterfaceVTable vtable = {&FakeServer::on_call, nullptr, nullptr, {}};
    if (!node || !g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                    &vtable, this, nullptr, nullptr))
      return false;
    return selka::testing::request_bus_name(bus, "org.freedesktop.Notifications");
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer raw) {
    auto* self = static_cast<FakeServer*>(raw);
    const std::string name = method;
    if (name == "Notify") {
      Received got;
      const gchar *app, *icon, *summary, *body;
      GVariantIter *actions_raw, *hints_raw;
      gint32 timeout;
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &got.replaces, &icon, &summary, &body, &actions_raw,
                    &hints_raw, &timeout);
      const glib::Owned<GVariantIter, g_variant_iter_free> actions(actions_raw), hints(hints_raw);
      got.app = app;
      got.icon = icon;
      got.summary = summary;
      got.body = body;
      const gchar* a;
      while (g_variant_iter_next(actions.get(), "&s", &a)) got.actions.push_back(a);
      const gchar* key;
      GVariant* value_raw;
      while (g_variant_iter_next(hints.get(), "{&sv}", &key, &value_raw)) {
        const glib::VariantPtr value(value_raw);
        got.hints[key] =
            g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(value.get(), nullptr) : "?";
      }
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

  const bool inline_reply_;
  bool owned_ = false;
  std::mutex m_;
  std::uint32_t next_ = 0;
  std::vector<Received> received_;
  std::vector<std::uint32_t> closed_;
  // Last: it stops before the members its calls use go.
  glib::BusThread thread_;
};

}  // namespace selka::testing

namespace selka::notifications {

// A private session bus for the fake server and the program; the bundle rule
// and the runtime clock a test puts in are taken back at its end.
class NotificationsBusTest : public selka::testing::PrivateSessionBusTest {
 protected:
  // A freedesktop centre of the installed program on this test's bus.
  std::shared_ptr<platform::user_notifications::Center> freedesktop_center() const {
    return platform::user_notifications::make_freedesktop_center("Selka", "com.drennet.selka", bus->address());
  }
  void TearDown() override {
    set_bundle_test(nullptr);
    runtime::set_clock(nullptr);
    PrivateSessionBusTest::TearDown();
  }
};

}  // namespace selka::notifications
