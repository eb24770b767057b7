#include "platform/idle_inhibit/idle_inhibit.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>

#include "glib/private_bus.hpp"

namespace selka::platform::idle {

namespace {

class FdInhibition final : public Inhibition {
 public:
  explicit FdInhibition(int fd) : fd_(fd) {}
  ~FdInhibition() override { ::close(fd_); }

 private:
  int fd_;
};

// A short wait: the call runs on the main thread.
constexpr int CALL_TIMEOUT_MS = 2000;

GDBusConnection* system_bus() { return glib::open_private_bus(G_BUS_TYPE_SYSTEM); }

struct Seam {
  std::mutex m;
  Inhibitor inhibitor;
};

Seam& seam() {
  static Seam s;
  return s;
}

}  // namespace

std::unique_ptr<Inhibition> logind_inhibit(const std::string& reason) {
  GDBusConnection* bus = system_bus();
  if (!bus) return nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Selka", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &fds, nullptr, nullptr);
  std::unique_ptr<Inhibition> held;
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    int fd = g_unix_fd_list_get(fds, index, nullptr);
    if (fd >= 0) held = std::make_unique<FdInhibition>(fd);
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  g_object_unref(bus);
  return held;
}

Inhibitor inhibitor() {
  std::lock_guard l(seam().m);
  if (seam().inhibitor) return seam().inhibitor;
  return logind_inhibit;
}

void set_inhibitor(Inhibitor i) {
  std::lock_guard l(seam().m);
  seam().inhibitor = std::move(i);
}

}  // namespace selka::platform::idle
