/*
 * Start the private buses and point DBUS_SYSTEM_BUS_ADDRESS at one, or at a socket path in an
 * empty temporary folder.
 */
#include "support/private_buses.hpp"

namespace selka::testing {

void PrivateSessionBusTest::SetUp() {
  TempHome::SetUp();
  bus.emplace();
  if (bus->skip_reason()) GTEST_SKIP() << *bus->skip_reason();
}

LogindOnAPrivateSystemBus::LogindOnAPrivateSystemBus() {
  // Without a bus, the variable and logind_ stay untouched.
  if (bus_.skip_reason()) return;
  env_.set("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
  logind_.emplace(bus_.address());
}

NoSystemBus::NoSystemBus() { env_.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_.path() / "absent").string()); }

}  // namespace selka::testing
