// Commands that wait for the user, a device or the system run on the
// blocking pool: however many wait, the runtime's workers stay free for the
// asynchronous commands, and the page gets the same answers as from any
// other mode.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "commands/index.hpp"
#include "commands_support.hpp"
#include "runtime/runtime.hpp"

namespace selka::commands {
namespace {

using test::json_text;
using test::make_call;
using test::Outcome;
using test::Pending;

// Set before anything starts the runtime: two workers, the smallest pool a
// machine gets, so that two held workers would starve every other task.
const bool kTwoWorkers = (runtime::configure_workers(2), true);

// Only guards a broken build from hanging the run; nothing is timed.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Bodies that wait until the test opens the gate, counting who is waiting.
struct Waiters {
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  std::shared_future<void> gate;

  std::string wait(std::string prompt) {
    {
      std::lock_guard lock(m);
      ++waiting;
    }
    cv.notify_all();
    gate.wait();
    return prompt;
  }
  bool all_waiting(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kHangGuard, [&] { return waiting == n; });
  }
};
Waiters g_waiters;

const CommandIndex& index() {
  static const CommandIndex built([] {
    std::vector<CommandDescriptor> rows;
    rows.push_back(make_command(
        "prompt_user", Mode::Blocking, [](std::string prompt) { return g_waiters.wait(std::move(prompt)); },
        Arg<std::string>{"prompt"}));
    rows.push_back(make_command("sync_now", Mode::Sync, [] { return std::string("sync"); }));
    rows.push_back(make_command("async_now", Mode::Async, [] { return std::string("async"); }));
    return rows;
  }());
  return built;
}

bool answered(std::future<Outcome>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST(BlockingMode, TwoHundredWaitingCommandsHoldNoWorker) {
  ASSERT_TRUE(kTwoWorkers);
  std::promise<void> open;
  g_waiters.gate = open.get_future().share();

  constexpr int kWaiting = 200;
  std::vector<Pending> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(make_call("prompt_user", R"({"prompt":"p)" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(index().dispatch(std::move(waiting.back().call)));
  }
  // Every one of them is inside its body at the same time.
  ASSERT_TRUE(g_waiters.all_waiting(kWaiting));

  Pending sync = make_call("sync_now", "{}");
  ASSERT_TRUE(index().dispatch(std::move(sync.call)));
  ASSERT_TRUE(answered(sync.future));
  EXPECT_EQ(sync.future.get(), (Outcome{true, R"("sync")"}));

  Pending async = make_call("async_now", "{}");
  ASSERT_TRUE(index().dispatch(std::move(async.call)));
  ASSERT_EQ(async.future.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(async.future.get(), (Outcome{true, R"("async")"}));

  for (Pending& p : waiting) EXPECT_FALSE(answered(p.future));
  open.set_value();
  for (int i = 0; i < kWaiting; ++i)
    EXPECT_EQ(waiting[i].future.get(), (Outcome{true, json_text("p" + std::to_string(i))}));
}

TEST(BlockingMode, RefusalsReadAsInEveryMode) {
  Pending missing = make_call("prompt_user", "{}");
  auto answered_on = std::make_shared<std::promise<std::thread::id>>();
  missing.call.reply = shell::Reply([inner = missing.promise, answered_on](bool ok, std::string payload) {
    answered_on->set_value(std::this_thread::get_id());
    inner->set_value({ok, std::move(payload)});
  });
  ASSERT_TRUE(index().dispatch(std::move(missing.call)));
  EXPECT_EQ(missing.future.get(),
            (Outcome{false, json_text("invalid args `prompt` for command `prompt_user`: command prompt_user missing "
                                      "required key prompt")}));
  EXPECT_NE(answered_on->get_future().get(), std::this_thread::get_id());
  Pending bytes = make_call("prompt_user", std::nullopt, std::vector<std::uint8_t>{1});
  ASSERT_TRUE(index().dispatch(std::move(bytes.call)));
  EXPECT_EQ(bytes.future.get(),
            (Outcome{false, json_text("invalid args `prompt` for command `prompt_user`: command prompt_user expected a "
                                      "value for key prompt but the IPC call used a bytes payload")}));
}

}  // namespace
}  // namespace selka::commands
