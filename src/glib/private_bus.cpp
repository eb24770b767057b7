/*
 * Opens a D-Bus connection of its own to the given address, or to the address GIO reports for the
 * bus type, authenticated as a client and registered with the message bus.
 */
#include "glib/private_bus.hpp"

#include "glib/gobject_ptr.hpp"

namespace selka::glib {

GDBusConnection* open_private_bus(GBusType type, const char* address) {
  // Both sources give an owned string for CharPtr to free; a failed lookup gives null, and then no
  // connection is tried.
  CharPtr found(address ? g_strdup(address) : g_dbus_address_get_for_bus_sync(type, nullptr, nullptr));
  if (!found) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      found.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

}  // namespace selka::glib
