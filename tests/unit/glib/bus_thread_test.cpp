// The bus thread on a private message bus: the order work runs in, what a
// stop does with work taken and offered, a bus that cannot be had or goes
// away, and an owner that ends from the thread's own callback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "glib/bus_thread.hpp"
#include "glib/gobject_ptr.hpp"
#include "support/private_services.hpp"

namespace selka::glib {
namespace {

using testing::kPatience;

constexpr auto kForever = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);

// What a piece of work saw: its number and the thread it ran on.
struct Ran {
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  void add(int n) {
    std::lock_guard lock(m);
    order.push_back(n);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<int> seen() {
    std::lock_guard lock(m);
    return order;
  }
};

// Blocks the bus thread until released, so that later work queues up.
struct Gate {
  std::promise<void> entered, open;
  void hold(BusThread& thread) {
    ASSERT_TRUE(thread.post([this] {
      entered.set_value();
      open.get_future().wait();
    }));
    entered.get_future().wait();
  }
};

class BusThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_->skip_reason()) GTEST_SKIP() << *bus_->skip_reason();
  }
  std::optional<testing::PrivateBus> bus_{std::in_place};
};

// Work posted from the bus thread itself queues behind what was posted
// before it, as from any other thread: it never runs in the middle of the
// work that posts it.
TEST_F(BusThreadTest, RunsWorkInOrderOnItsOwnThread) {
  BusThread thread("test-bus", G_BUS_TYPE_SESSION, bus_->address());
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(thread.wait_ready(kForever));
  Ran ran;
  std::promise<void> done;
  ASSERT_TRUE(thread.post([&] {
    ran.add(1);
    EXPECT_TRUE(thread.post([&] { ran.add(3); }));
    EXPECT_TRUE(thread.post([&] { done.set_value(); }));
    ran.add(2);
  }));
  done.get_future().wait();
  EXPECT_EQ(ran.seen(), (std::vector<int>{1, 2, 3}));
  EXPECT_NE(ran.threads.front(), std::this_thread::get_id());
  EXPECT_EQ(ran.threads.front(), ran.threads.back());
}

// Whoever's work was taken gets it run (a completion waiting on it is never
// lost); work offered once the stop began is refused and let go unrun.
TEST_F(BusThreadTest, StopRunsTheWorkItTookAndRefusesTheRest) {
  bool torn_down = false;
  BusThread thread("test-bus", G_BUS_TYPE_SESSION, bus_->address());
  ASSERT_TRUE(thread.start({}, [&](GDBusConnection* bus) {
    EXPECT_NE(bus, nullptr);
    torn_down = true;
  }));
  ASSERT_TRUE(thread.wait_ready(kForever));
  Gate gate;
  gate.hold(thread);
  Ran ran;
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(thread.post([&ran, n] { ran.add(n); }));

  std::thread stopper([&] { thread.stop(); });
  ASSERT_TRUE(testing::eventually([&] { return !thread.post([] {}); }));
  auto token = std::make_shared<int>(0);
  EXPECT_FALSE(thread.post([&ran, token] { ran.add(99); }));
  EXPECT_EQ(token.use_count(), 1) << "refused work is let go at once";
  gate.open.set_value();
  stopper.join();

  EXPECT_EQ(ran.seen(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(torn_down);
  EXPECT_EQ(thread.connection(), nullptr);
  EXPECT_FALSE(thread.post([] {}));
  thread.stop();  // again: nothing left to do
}

// Nothing is taken where nothing serves: no bus at the address, or a setup
// that could not have what it needed.
TEST_F(BusThreadTest, WithoutABusOrAWillingSetupNothingIsTaken) {
  testing::TempDir dir("nobus");
  struct Case {
    const char* name;
    std::string address;
    bool setup_agrees;
  };
  const Case cases[] = {
      {"no bus at the address", "unix:path=" + (dir.path() / "absent").string(), true},
      {"setup refuses", bus_->address(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool torn_down = false;
    BusThread thread("test-bus", G_BUS_TYPE_SESSION, c.address);
    ASSERT_TRUE(thread.start([&](GDBusConnection*) { return c.setup_agrees; },
                             [&](GDBusConnection*) { torn_down = true; }));
    EXPECT_FALSE(thread.wait_ready(kForever));
    auto token = std::make_shared<int>(0);
    EXPECT_FALSE(thread.post([token] {}));
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(thread.connection(), nullptr);
    thread.stop();
    EXPECT_FALSE(torn_down) << "nothing was taken to give back";
  }
}

// The bus going away neither ends the process nor the thread: work still
// runs, its calls fail at once, and stop still ends the thread.
TEST_F(BusThreadTest, WorkGoesOnAfterTheBusGoesAway) {
  BusThread thread("test-bus", G_BUS_TYPE_SESSION, bus_->address());
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(thread.wait_ready(kForever));
  GDBusConnection* connection = thread.connection();
  ASSERT_NE(connection, nullptr);
  bus_.reset();
  ASSERT_TRUE(testing::eventually([&] { return g_dbus_connection_is_closed(connection); }));

  std::promise<bool> answered;
  ASSERT_TRUE(thread.post([&] {
    ErrorPtr error;
    VariantPtr reply(g_dbus_connection_call_sync(thread.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out_ptr(error)));
    answered.set_value(reply == nullptr && error != nullptr);
  }));
  auto result = answered.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "a call on the closed connection fails";
  thread.stop();
}

// An owner that ends under its own callback: what setup took is given back
// there and then, while the owner still exists, and work queued behind it
// is dropped unrun, since it would reach the owner that is gone.
TEST_F(BusThreadTest, StoppedFromItsOwnThreadGivesBackAtOnceAndDropsTheQueue) {
  auto thread = std::make_unique<BusThread>("test-bus", G_BUS_TYPE_SESSION, bus_->address());
  std::atomic<bool> torn_down{false};
  std::atomic<bool> torn_down_in_stop{false};
  std::atomic<bool> stopping{false};
  ASSERT_TRUE(thread->start({}, [&](GDBusConnection*) {
    torn_down = true;
    torn_down_in_stop = stopping.load();
  }));
  ASSERT_TRUE(thread->wait_ready(kForever));
  Gate gate;
  gate.hold(*thread);
  std::promise<void> ended;
  ASSERT_TRUE(thread->post([&] {
    stopping = true;
    thread.reset();
    stopping = false;
    ended.set_value();
  }));
  auto token = std::make_shared<int>(0);
  std::atomic<bool> late_ran{false};
  ASSERT_TRUE(thread->post([&late_ran, token] { late_ran = true; }));
  gate.open.set_value();
  ASSERT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(torn_down_in_stop);
  // The queue goes with the thread once it ends; its work never ran.
  EXPECT_TRUE(testing::eventually([&] { return token.use_count() == 1; }));
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(torn_down);
}

}  // namespace
}  // namespace selka::glib
