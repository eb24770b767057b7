// The app-command queue on the headless shell with a virtual clock: what it
// keeps, for how long, and what a request does to "main" and its page.
#include <gtest/gtest.h>

#include "app_command/app_command.hpp"
#include "support/headless_app.hpp"

namespace selka::app_command {
namespace {

using namespace std::chrono_literals;

// Fixture that starts the headless shell with a virtual clock, so advance() moves the runtime
// clock the queue ages its entries by. The queue itself is process-wide state (QUEUE, clear,
// take_pending), so reset() runs both before the app starts and after it is gone.
class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    backends::headless::Options options;
    options.virtual_clock = true;
    app_ = std::make_unique<testing::HeadlessApp>(std::move(options));
    ASSERT_TRUE(app_->start(testing::minimal_definition()));
    // Drops the start's own window operations, so effects() reports only what a request did.
    app_->backend.take_log();
  }
  void TearDown() override {
    app_.reset();
    reset();
  }
  static void reset() {
    // The poison is lifted before clear(): the poisoned-queue test shows clear() on a poisoned
    // queue leaves its entries in place.
    QUEUE.clear_poison();
    clear();
  }

  Status file(std::string request_id, std::string command_id) {
    return request(app_->handle(), {std::move(request_id), std::move(command_id)});
  }
  static std::vector<std::string> pending() {
    std::vector<std::string> out;
    // take_pending() returns a copy without removing anything, so helpers and assertions can call
    // pending() repeatedly.
    for (const auto& r : take_pending()) out.push_back(r.request_id + "=" + r.command_id);
    return out;
  }
  // An ASSERT in a void helper ends only this helper, not the test that called it.
  void advance(runtime::Duration d) { ASSERT_TRUE(app_->backend.advance(d)); }
  // What a request did that the user and the main page see.
  std::vector<std::string> effects() {
    std::vector<std::string> out;
    for (const auto& e : app_->backend.take_log()) {
      const std::string op = e.value("op", std::string());
      // Only events and the show, unminimize and set_focus operations are kept; every other logged
      // operation is dropped.
      if (op == "event") out.push_back("event " + e.value("target", std::string()) + " " + e.value("name", std::string()));
      else if (op == "show" || op == "unminimize" || op == "set_focus") out.push_back(op + " " + e.value("window", std::string()));
    }
    return out;
  }

  std::unique_ptr<testing::HeadlessApp> app_;
};

// What one accepted request does to a main window that is already visible and not minimized, in
// this order.
const std::vector<std::string> kSignalled = {"show main", "set_focus main", "event main app-command-pending"};

TEST_F(Queue, HoldsEightAndANinthPushesOutTheOldest) {
  // With a capacity of eight, the ninth request pushes out r1, the oldest.
  for (int i = 1; i <= 9; ++i) ASSERT_TRUE(file("r" + std::to_string(i), "c" + std::to_string(i)));
  EXPECT_EQ(pending(), (std::vector<std::string>{"r2=c2", "r3=c3", "r4=c4", "r5=c5", "r6=c6", "r7=c7", "r8=c8",
                                                 "r9=c9"}));
  // Taking removes nothing; acknowledging one leaves the others in order.
  EXPECT_EQ(pending().size(), kCapacity);
  acknowledge("r5");
  acknowledge("not-queued");
  EXPECT_EQ(pending(), (std::vector<std::string>{"r2=c2", "r3=c3", "r4=c4", "r6=c6", "r7=c7", "r8=c8", "r9=c9"}));
  clear();
  EXPECT_TRUE(pending().empty());
}

TEST_F(Queue, TakenRequestsAreWrittenRequestIdFirst) {
  ASSERT_TRUE(file("r1", "open-settings"));
  ASSERT_TRUE(file("r2", "dial"));
  EXPECT_EQ(json::write_compact(json::to_value(take_pending())),
            R"([{"requestId":"r1","commandId":"open-settings"},{"requestId":"r2","commandId":"dial"}])");
}

TEST_F(Queue, ARequestExpiresAtSixtySecondsOnTheRuntimeClock) {
  ASSERT_TRUE(file("old", "a"));
  advance(30s);
  ASSERT_TRUE(file("young", "b"));
  advance(29900ms);
  // old was filed at 0 s and young at 30 s, so old is 59.9 s old here; one more 100 ms brings it
  // to exactly 60 s, and an entry is gone at that age, not only past it.
  EXPECT_EQ(pending(), (std::vector<std::string>{"old=a", "young=b"}));  // 59.9 s
  advance(100ms);
  EXPECT_EQ(pending(), (std::vector<std::string>{"young=b"}));  // 60.0 s
  // Gone, its id is filed anew with a fresh age.
  ASSERT_TRUE(file("old", "c"));
  advance(30s);
  EXPECT_EQ(pending(), (std::vector<std::string>{"old=c"}));
}

TEST_F(Queue, ARepeatedRequestIdIsKeptOnceButSignalledAgain) {
  ASSERT_TRUE(file("dup", "first"));
  EXPECT_EQ(effects(), kSignalled);
  advance(10s);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(file("other" + std::to_string(i), "x"));
  advance(45s);
  ASSERT_TRUE(file("dup", "second"));
  // dup was filed at 0 s and the seven others at 10 s; at 55 s the queue is full, yet the repeat
  // neither adds an entry nor evicts one.
  EXPECT_EQ(pending().front(), "dup=first");  // neither queued twice nor pushing the oldest out
  EXPECT_EQ(pending().size(), kCapacity);
  app_->backend.take_log();
  ASSERT_TRUE(file("dup", "third"));
  EXPECT_EQ(effects(), kSignalled);
  // dup is now 60 s old and expires; the seven others, at 50 s, stay in filing order.
  advance(5s);  // the kept entry kept its age: 60 s now, the others 50 s
  EXPECT_EQ(pending().front(), "other0=x");
  EXPECT_EQ(pending().size(), 7u);
}

TEST_F(Queue, EmptyIdsAreRefusedWithoutTouchingMain) {
  // Each pair with an empty side is refused with the same error, whichever side is empty.
  for (auto [request_id, command_id] : {std::pair{"", "c"}, {"r", ""}, {"", ""}}) {
    auto r = file(request_id, command_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kEmptyIdError);
  }
  EXPECT_TRUE(effects().empty());
  EXPECT_TRUE(pending().empty());
  ASSERT_TRUE(file("   ", "   "));  // blanks are ids like any other
  EXPECT_EQ(pending(), (std::vector<std::string>{"   =   "}));
}

TEST_F(Queue, APoisonedQueueRefusesRequestsAndAnswersTheOthersEmpty) {
  ASSERT_TRUE(file("kept", "x"));
  app_->backend.take_log();
  // While poisoned, request fails, take_pending answers empty, and acknowledge and clear change
  // nothing, so "kept" is still there once the poison is lifted.
  QUEUE.poison();
  auto r = file("new", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnavailableError);
  EXPECT_TRUE(effects().empty());
  EXPECT_TRUE(take_pending().empty());
  acknowledge("kept");
  clear();
  QUEUE.clear_poison();
  EXPECT_EQ(pending(), (std::vector<std::string>{"kept=x"}));
}

TEST_F(Queue, AMinimizedMainIsUnminimizedAfterTheShow) {
  auto main = app_->handle().get_window("main");
  ASSERT_TRUE(main && main->show() && main->minimize());
  app_->backend.take_log();
  ASSERT_TRUE(file("r", "c"));
  // For a minimized main window, unminimize comes after show and set_focus and before the event.
  EXPECT_EQ(effects(), (std::vector<std::string>{"show main", "set_focus main", "unminimize main",
                                                 "event main app-command-pending"}));
  auto state = app_->backend.window_state("main");
  ASSERT_TRUE(state && *state);
  EXPECT_FALSE((*state)->minimized);
  EXPECT_TRUE((*state)->visible);
}

}  // namespace
}  // namespace selka::app_command
