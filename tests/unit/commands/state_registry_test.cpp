// The registry that State<T> parameters read: objects made in place once,
// whoever asks first, and shared objects registered under a type of their
// own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace selka::shell {
namespace {

// Holds a lock, so it can be neither copied nor moved: only made in place.
struct Counter {
  explicit Counter(int start) : value(start) { ++made; }
  Counter(const Counter&) = delete;
  std::mutex m;
  int value;
  static inline std::atomic<int> made = 0;
};

struct Greeter {
  virtual ~Greeter() = default;
  virtual int greet() const = 0;
};
struct LoudGreeter : Greeter {
  int greet() const override { return 42; }
};

TEST(StateRegistry, RacingFirstUsesMakeOneObjectInPlace) {
  StateRegistry registry;
  Counter::made = 0;
  std::vector<std::shared_ptr<Counter>> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = registry.put<Counter>(i + 1); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counter::made.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(registry.try_get<Counter>(), seen[0]);
  // Later calls neither replace nor make another.
  EXPECT_EQ(registry.put<Counter>(100)->value, seen[0]->value);
  EXPECT_EQ(Counter::made.load(), 1);
}

TEST(StateRegistry, ASharedObjectIsRegisteredUnderTheTypeAsked) {
  StateRegistry registry;
  auto loud = std::make_shared<LoudGreeter>();
  EXPECT_EQ(registry.put<Greeter>(loud), loud);
  // A second object is not stored; the first one is answered.
  auto other = std::make_shared<LoudGreeter>();
  EXPECT_EQ(registry.put<Greeter>(other), loud);
  ASSERT_EQ(registry.try_get<Greeter>().get(), loud.get());
  EXPECT_EQ(registry.try_get<Greeter>()->greet(), 42);
  EXPECT_EQ(registry.try_get<LoudGreeter>(), nullptr);  // known by the type it was registered as only

  // A read-only object stays the same object, read back as const.
  auto fixed = std::make_shared<const int>(7);
  EXPECT_EQ(registry.put<const int>(fixed), fixed);
  EXPECT_EQ(registry.try_get<const int>().get(), fixed.get());
}

TEST(StateRegistry, AValueIsStoredUnlessOneIsThere) {
  StateRegistry registry;
  auto first = registry.put<std::string>(std::string("visible"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "visible");
  EXPECT_EQ(registry.put<std::string>(std::string("minimized")), first);
  EXPECT_EQ(*registry.try_get<std::string>(), "visible");
}

}  // namespace
}  // namespace selka::shell
