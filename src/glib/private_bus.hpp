// A D-Bus connection of our own (not GIO's shared one), so that a monitor
// thread with its own main context owns every callback it gets, and a bus
// that goes away never ends the process.
#pragma once

#include <gio/gio.h>

namespace selka::glib {

// The bus at the address (from the environment when null for that bus
// type); nullptr when it cannot be reached.
GDBusConnection* open_private_bus(GBusType type, const char* address = nullptr);

}  // namespace selka::glib
