// Sleep and wake from logind: PrepareForSleep(true) before the system
// sleeps, PrepareForSleep(false) after it woke. The connection and its
// signal live on a thread with a main context of its own, so the
// announcements arrive whether or not the application runs a GLib loop.
#include <gio/gio.h>
#include <pthread.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include "glib/private_bus.hpp"
#include "platform/sleep_wake/sleep_wake.hpp"

namespace selka::platform::power {

namespace {

class Logind final : public LogindSleepWake, public std::enable_shared_from_this<Logind> {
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
    // Lives for the process: nothing removes an observer. Without a thread
    // there are no announcements, as without a bus.
    try {
      std::thread([self = shared_from_this()] { self->listen(); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(m_);
      gave_up_ = true;
      cv_.notify_all();
    }
    return token;
  }

  bool wait_listening(std::chrono::milliseconds limit) override {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return listening_ || gave_up_; });
    return listening_;
  }

 private:
  void listen() {
    pthread_setname_np(pthread_self(), "selka-logind");
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = connect();
    if (!bus) {
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      std::lock_guard lock(m_);
      gave_up_ = true;
      cv_.notify_all();
      return;
    }
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                       "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &Logind::on_signal, this, nullptr);
    // The bus handles messages in order: once this answers, the match rule
    // of the subscription is in place.
    if (GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr))
      g_variant_unref(id);
    {
      std::lock_guard lock(m_);
      listening_ = true;
      cv_.notify_all();
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);  // never quits
  }

  static GDBusConnection* connect() { return glib::open_private_bus(G_BUS_TYPE_SYSTEM); }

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
  std::condition_variable cv_;
  std::vector<std::pair<Announcement, std::function<void()>>> observers_;
  bool started_ = false;
  bool listening_ = false;
  bool gave_up_ = false;
};

}  // namespace

std::shared_ptr<LogindSleepWake> make_logind_sleep_wake() { return std::make_shared<Logind>(); }
std::shared_ptr<SleepWakeSource> make_logind_source() { return make_logind_sleep_wake(); }

}  // namespace selka::platform::power
