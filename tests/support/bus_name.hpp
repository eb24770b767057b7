// A fake system service's well-known name on a private message bus (the
// connection from glib::open_private_bus).
#pragma once

#include <gio/gio.h>

#include "glib/gobject_ptr.hpp"
#include "patience.hpp"

namespace selka::testing {

// Asks the bus for `name`; true when this connection is now its owner.
inline bool request_bus_name(GDBusConnection* bus, const char* name) {
  const glib::VariantPtr r(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kPatienceMs, nullptr, nullptr));
  if (!r) return false;
  guint32 code = 0;
  g_variant_get(r.get(), "(u)", &code);
  return code == 1;  // primary owner
}

}  // namespace selka::testing
