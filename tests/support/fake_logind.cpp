/*
 * Serves a minimal login1 Manager on a BusThread: the constructor starts the thread, whose
 * callback registers the object and claims the name, then waits until it is ready. Inhibit calls
 * arrive on that thread through on_call, which records the request and hands back a fresh pipe's
 * write end. The test thread reads the shared record and read end under the same mutex.
 */
#include "support/fake_logind.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "glib/gobject_ptr.hpp"
#include "support/bus_name.hpp"

namespace selka::testing {

namespace {

constexpr const char* kLogindXml =
    "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";

using NodeInfoPtr = glib::Owned<GDBusNodeInfo, g_dbus_node_info_unref>;

}  // namespace

FakeLogind::FakeLogind(const std::string& address) : thread_("fake-logind", G_BUS_TYPE_SYSTEM, address) {
  owned_ = thread_.start([this](GDBusConnection* bus) { return serve(bus); }) && thread_.wait_ready();
}

FakeLogind::~FakeLogind() {
  thread_.stop();
  if (read_end_ >= 0) ::close(read_end_);
}

bool FakeLogind::serve(GDBusConnection* bus) {
  const NodeInfoPtr node(g_dbus_node_info_new_for_xml(kLogindXml, nullptr));
  // Static so that it outlives this call, because the connection keeps using the vtable for as
  // long as the object stays registered.
  static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
  if (!node || !g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
                                                  nullptr, nullptr))
    return false;
  return request_bus_name(bus, "org.freedesktop.login1");
}

void FakeLogind::prepare_for_sleep(bool start) {
  GDBusConnection* bus = thread_.connection();
  if (!bus) return;
  g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", start), nullptr);
  // Flushes so the signal has left the connection before the caller goes on to check its effect.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

std::string FakeLogind::request() const {
  std::lock_guard lock(m_);
  return request_;
}

bool FakeLogind::released() const {
  std::lock_guard lock(m_);
  if (read_end_ < 0) return false;
  char c;
  // The kept end is non-blocking, so read returns 0 only at end-of-file, once every write end is
  // closed. While a copy stays open, it fails instead, which gives false.
  return ::read(read_end_, &c, 1) == 0;
}

void FakeLogind::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer raw) {
  auto* self = static_cast<FakeLogind*>(raw);
  const gchar *what, *who, *why, *mode;
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  std::lock_guard lock(self->m_);
  self->request_ = std::string(method) + " " + what + " " + who + " " + why + " " + mode;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return g_dbus_method_invocation_return_dbus_error(invocation, "x.Fail", "pipe");
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // A later Inhibit replaces the earlier read end, so released() reports only on the latest lock.
  if (self->read_end_ >= 0) ::close(self->read_end_);
  self->read_end_ = fds[0];
  const auto list = glib::adopt_ref(g_unix_fd_list_new());
  g_unix_fd_list_append(list.get(), fds[1], nullptr);
  ::close(fds[1]);
  // Handle 0 is an index into the attached descriptor list, pointing at its first entry.
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list.get());
}

}  // namespace selka::testing
