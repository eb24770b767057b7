// A thread of its own for one D-Bus connection: a private connection (see
// private_bus.hpp) and a main context that only this thread runs, so every
// callback of the connection arrives there whether or not the application
// runs a GLib loop, and work handed over runs there in the order it was
// posted.
//
// When the bus goes away the thread goes on: posted work still runs (a call
// on the closed connection fails at once), so whoever waits for an answer
// gets one. Only stop() ends it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace selka::glib {

class BusThread {
 public:
  // Runs on the thread with the new connection, before any posted work.
  // false: nothing is served, the thread closes the connection and ends.
  using Setup = std::function<bool(GDBusConnection*)>;
  // Runs on the thread once its loop has ended, with the connection still
  // open (to give back what setup took: names, objects, subscriptions).
  using Teardown = std::function<void(GDBusConnection*)>;

  // `name` is the thread's (at most 15 characters); `address` is the bus's,
  // from the environment when absent.
  BusThread(std::string name, GBusType type, std::optional<std::string> address = std::nullopt);
  // Stops the thread.
  ~BusThread();
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  // Starts the thread, which connects and runs `setup`; returns at once.
  // false when no thread could be started. Once only.
  bool start(Setup setup = {}, Teardown teardown = {});
  // Waits until setup has run: true when the thread serves; false when the
  // bus could not be reached, setup refused, the thread has stopped, or
  // `limit` passed first.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::hours(24));

  // Runs fn on the thread after everything posted before it. Work that was
  // taken always runs before the thread ends; false (fn is dropped unrun)
  // when the thread does not serve, before it is ready or after stop().
  bool post(std::function<void()> fn);

  // The connection while the thread serves (null otherwise). For posted work
  // and the connection's callbacks; GDBus connections may be used from any
  // thread.
  GDBusConnection* connection() const;

  // Refuses further work, lets the work already taken run, gives back what
  // setup took and waits for the thread to end. Called on the thread itself
  // (its owner ending from a callback) it gives back at once, drops what is
  // still queued and lets the thread end on its own. Idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace selka::glib
