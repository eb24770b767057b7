// A fake freedesktop notification server for the tests: it owns
// org.freedesktop.Notifications on a private bus, on a thread with a main
// context of its own, records every Notify and CloseNotification, and emits
// the server's signals when a test plays the user.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glib/private_bus.hpp"
#include "support/bus_name.hpp"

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
    bus_ = glib::open_private_bus(G_BUS_TYPE_SESSION, address_.c_str());
    GDBusNodeInfo* node = bus_ ? g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable = {&FakeServer::on_call, nullptr, nullptr, {}};
    if (node)
      g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
    const bool owned = bus_ && selka::testing::request_bus_name(bus_, "org.freedesktop.Notifications");
    {
      std::lock_guard lock(m_);
      owned_ = owned;
      failed_ = !owned_;
    }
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
      got.icon = icon;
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

}  // namespace selka::testing
