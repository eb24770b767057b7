// Sleep and wake from logind: PrepareForSleep(true) before the system
// sleeps, PrepareForSleep(false) after it woke. The connection and its
// signal live on a thread with a main context of its own, so the
// announcements arrive whether or not the application runs a GLib loop.
#include <gio/gio.h>

#include <mutex>
#include <vector>

#include "glib/bus_thread.hpp"
#include "glib/gobject_ptr.hpp"
#include "platform/sleep_wake/sleep_wake.hpp"

namespace selka::platform::sleep_wake {

namespace {

class Logind final : public LogindSleepWake {
 public:
  int add_observer(Announcement which, std::function<void()> observer) override {
    int token = 0;
    {
      std::lock_guard lock(m_);
      observers_.emplace_back(which, std::move(observer));
      token = static_cast<int>(observers_.size());
      if (started_) return token;
      started_ = true;
    }
    // Without a thread there are no announcements, as without a bus.
    (void)thread_.start([this](GDBusConnection* bus) { return subscribe(bus); },
                        [this](GDBusConnection* bus) { g_dbus_connection_signal_unsubscribe(bus, subscription_); });
    return token;
  }

  bool wait_listening(std::chrono::milliseconds limit) override { return thread_.wait_ready(limit); }

 private:
  // On the bus thread.
  bool subscribe(GDBusConnection* bus) {
    subscription_ = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                                       "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &Logind::on_signal, this, nullptr);
    // The bus handles messages in order: once this answers, the match rule
    // of the subscription is in place.
    glib::VariantPtr(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    return true;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer raw) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(parameters, "(b)", &start);
    auto* self = static_cast<Logind*>(raw);
    const Announcement which = start ? Announcement::WillSleep : Announcement::DidWake;
    std::vector<std::function<void()>> chosen;
    {
      std::lock_guard lock(self->m_);
      for (const auto& [w, fn] : self->observers_)
        if (w == which) chosen.push_back(fn);
    }
    for (auto& fn : chosen) fn();
  }

  std::mutex m_;
  std::vector<std::pair<Announcement, std::function<void()>>> observers_;
  bool started_ = false;
  guint subscription_ = 0;  // the bus thread's
  // Last: it stops before the observers it calls go.
  glib::BusThread thread_{"selka-logind", G_BUS_TYPE_SYSTEM};
};

}  // namespace

std::shared_ptr<LogindSleepWake> make_logind_sleep_wake() { return std::make_shared<Logind>(); }
std::shared_ptr<SleepWakeSource> make_logind_source() { return make_logind_sleep_wake(); }

}  // namespace selka::platform::sleep_wake
