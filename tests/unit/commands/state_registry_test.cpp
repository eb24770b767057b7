// The registry that State<T> parameters read: objects made in place once,
// whoever asks first, and shared objects registered under a type of their
// own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = registry.emplace<Counter>(i + 1); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counter::made.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(registry.try_get<Counter>(), seen[0]);
  // Later calls neither replace nor make another.
  EXPECT_EQ(registry.emplace<Counter>(100)->value, seen[0]->value);
  EXPECT_EQ(Counter::made.load(), 1);
}

TEST(StateRegistry, AdoptRegistersASharedObjectUnderTheTypeAsked) {
  StateRegistry registry;
  auto loud = std::make_shared<LoudGreeter>();
  EXPECT_TRUE(registry.adopt<Greeter>(loud));
  EXPECT_FALSE(registry.adopt<Greeter>(std::make_shared<LoudGreeter>()));
  ASSERT_EQ(registry.try_get<Greeter>().get(), loud.get());
  EXPECT_EQ(registry.try_get<Greeter>()->greet(), 42);
  EXPECT_EQ(registry.try_get<LoudGreeter>(), nullptr);  // known by the type it was adopted as only

  // A read-only object stays the same object, read back as const.
  auto fixed = std::make_shared<const int>(7);
  EXPECT_TRUE(registry.adopt(fixed));
  EXPECT_EQ(registry.try_get<const int>().get(), fixed.get());
}

}  // namespace
}  // namespace selka::shell
