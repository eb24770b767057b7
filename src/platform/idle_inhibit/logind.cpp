// The idle inhibitor from logind: an "idle" inhibitor lock taken with
// Inhibit on the system bus, held as long as the descriptor it answers with
// stays open.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "glib/gobject_ptr.hpp"
#include "glib/private_bus.hpp"
#include "platform/idle_inhibit/idle_inhibit.hpp"

namespace selka::platform::idle_inhibit {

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

glib::ObjectRef<GDBusConnection> system_bus() { return glib::adopt_ref(glib::open_private_bus(G_BUS_TYPE_SYSTEM)); }

std::unique_ptr<Inhibition> logind_inhibit(const std::string& reason) {
  const auto bus = system_bus();
  if (!bus) return nullptr;
  glib::ObjectRef<GUnixFDList> fds;
  const glib::VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Selka", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, glib::out_ptr(fds), nullptr, nullptr));
  if (!reply || !fds) return nullptr;
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  const int fd = g_unix_fd_list_get(fds.get(), index, nullptr);
  if (fd < 0) return nullptr;
  return std::make_unique<FdInhibition>(fd);
}

class LogindInhibitor final : public Inhibitor {
 public:
  std::unique_ptr<Inhibition> inhibit(const std::string& reason) override { return logind_inhibit(reason); }
};

}  // namespace

std::shared_ptr<Inhibitor> make_logind_inhibitor() { return std::make_shared<LogindInhibitor>(); }

}  // namespace selka::platform::idle_inhibit
