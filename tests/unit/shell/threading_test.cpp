// The loop's end as the headless shell shows it: the harness's page call
// refused with the rest, queued closures dropped with their waiters woken,
// the exit and restart in its record. The threading rules every backend
// keeps are the shared cases (rules_test.cpp, ThreadingCases).
#include <future>

#include "../../shell_rules/cases.hpp"
#include "test_app.hpp"

namespace selka::backends::headless::testing {
namespace {

TEST_F(ShellTest, AfterTheLoopEndedEveryPostFailsWithTheLoopEndedText) {
  TestApp app;
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  auto main = *h.get_window("main");
  ASSERT_TRUE(app.stop());

  // The shell's own ways (the shared table runs them on both backends);
  // then the harness's page call.
  shell_rules::expect_after_end(h, main);
  const std::string ended(shell::kLoopEndedError);
  EXPECT_EQ(h.broadcast_event("tray-set-menu", "\"visible\"").error(), ended);
  auto call = app.backend.call({.window = "main", .origin = "https://selka.example", .command = "x"});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), ended);
}

TEST_F(ShellTest, ClosuresStillQueuedWhenTheLoopEndsAreDroppedAndTheirWaitersWake) {
  TestApp app;
  auto def = minimal_definition();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  app.start(std::move(def));
  shell::ShellHandle h = app.handle();
  auto main = *h.get_window("main");
  ASSERT_TRUE(h.run_on_main([opened, h] {
    opened.wait();
    h->exit(0);  // ends the loop before the query below gets its turn
  }));
  auto query = std::async(std::launch::async, [&] { return main.is_visible(); });
  gate.set_value();
  auto r = query.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(shell::kLoopEndedError));
  EXPECT_EQ(app.join(), 0);
}

TEST_F(ShellTest, ExitRunsTheExitRequestedThenTheExitEventOnTheMainThreadAndReturnsTheStatus) {
  TestApp app;
  auto def = minimal_definition();
  def.on_run_event = shell_rules::note_run_event;
  shell_rules::reset_run_event_log();
  app.start(std::move(def));
  shell_rules::exit_from_a_worker(app.handle());
  EXPECT_EQ(app.join(), shell_rules::kExitFromAWorker);
  shell_rules::expect_run_events_of_an_exit();
  auto ops = ops_of(app.backend.take_log());
  EXPECT_EQ(ops, (std::vector<std::string>{"create_window", "exit", "hide"}));
}

TEST_F(ShellTest, RestartIsRecordedAndEndsTheLoop) {
  TestApp app;
  app.start(minimal_definition());
  app.handle()->restart();
  EXPECT_EQ(app.join(), 0);
  EXPECT_EQ(ops_of(app.backend.take_log()), (std::vector<std::string>{"create_window", "restart"}));
}

}  // namespace
}  // namespace selka::backends::headless::testing
