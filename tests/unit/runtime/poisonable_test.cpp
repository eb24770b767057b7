#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/sync.hpp"

namespace selka::runtime {
namespace {

TEST(Poisonable, ExceptionUnwindingThroughGuardPoisons) {
  Poisonable<std::vector<int>> p;
  EXPECT_THROW(
      {
        auto g = p.lock();
        g->push_back(1);
        throw std::runtime_error("fail inside");
      },
      std::runtime_error);
  EXPECT_TRUE(p.is_poisoned());
  auto g = p.lock();
  EXPECT_TRUE(g.poisoned());
  // The data is still there for a reader that uses it regardless.
  EXPECT_EQ(*g, std::vector<int>{1});
}

TEST(Poisonable, NormalUseAndExceptionsOutsideTheGuardLeaveItClean) {
  Poisonable<int> p(3);
  { *p.lock() += 1; }
  try {
    { auto g = p.lock(); }
    throw std::runtime_error("after the guard");
  } catch (const std::exception&) {
  }
  // A guard taken while another exception is already in flight poisons only
  // when a new one passes through it.
  try {
    throw std::runtime_error("in flight");
  } catch (const std::exception&) {
    auto g = p.lock();
  }
  auto g = p.lock();
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(*g, 4);
}

TEST(Poisonable, PoisonOnPurposeAndClear) {
  Poisonable<int> p;
  p.poison();
  EXPECT_TRUE(p.lock().poisoned());
  p.clear_poison();
  EXPECT_FALSE(p.lock().poisoned());
}

TEST(Poisonable, LockStaysExclusiveAcrossThreads) {
  Poisonable<long> p;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) *p.lock() += 1;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(*p.lock(), 40000);
}

}  // namespace
}  // namespace selka::runtime
