// The message buses a test puts in place of the desktop's: a private session
// bus for each test of a suite, and the system bus the program finds,
// either private with logind's stand-in on it or not there at all.
#pragma once

#include <optional>
#include <string>

#include "fake_logind.hpp"
#include "private_services.hpp"
#include "temp_home.hpp"

namespace selka::testing {

// A TempHome with a private session bus at bus->address(); the test skips,
// saying why, where no bus can start.
class PrivateSessionBusTest : public TempHome {
 protected:
  void SetUp() override;

  std::optional<PrivateBus> bus;
};

// For its lifetime DBUS_SYSTEM_BUS_ADDRESS names a private bus on which
// logind's stand-in serves. Check skip_reason() first, then that
// logind().owned().
class LogindOnAPrivateSystemBus {
 public:
  LogindOnAPrivateSystemBus();
  LogindOnAPrivateSystemBus(const LogindOnAPrivateSystemBus&) = delete;
  LogindOnAPrivateSystemBus& operator=(const LogindOnAPrivateSystemBus&) = delete;

  const std::optional<std::string>& skip_reason() const { return bus_.skip_reason(); }
  FakeLogind& logind() { return *logind_; }

 private:
  PrivateBus bus_;
  ScopedEnv env_;
  // Last: it leaves the bus before the bus goes.
  std::optional<FakeLogind> logind_;
};

// For its lifetime DBUS_SYSTEM_BUS_ADDRESS names a socket no one listens on:
// the program finds no system bus.
class NoSystemBus {
 public:
  NoSystemBus();
  NoSystemBus(const NoSystemBus&) = delete;
  NoSystemBus& operator=(const NoSystemBus&) = delete;

 private:
  TempDir dir_{"nobus"};
  ScopedEnv env_;
};

}  // namespace selka::testing
