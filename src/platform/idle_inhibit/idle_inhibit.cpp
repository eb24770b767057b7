#include "platform/idle_inhibit/idle_inhibit.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>

#include "glib/gobject_ptr.hpp"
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

class SimulatedInhibitor::Held final : public Inhibition {
 public:
  explicit Held(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  ~Held() override {
    std::lock_guard l(counts_->m);
    --counts_->held;
  }

 private:
  std::shared_ptr<Counts> counts_;
};

std::unique_ptr<Inhibition> SimulatedInhibitor::inhibit(const std::string& reason) {
  std::lock_guard l(counts_->m);
  counts_->reasons.push_back(reason);
  ++counts_->held;
  return std::make_unique<Held>(counts_);
}

std::vector<std::string> SimulatedInhibitor::reasons() {
  std::lock_guard l(counts_->m);
  return counts_->reasons;
}

int SimulatedInhibitor::held() {
  std::lock_guard l(counts_->m);
  return counts_->held;
}

}  // namespace selka::platform::idle
