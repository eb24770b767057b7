// The threading rules every backend keeps: run_on_main inline on the main
// thread and FIFO from others, requests queued and not awaited, queries
// waiting for the main thread, and everything refused once the loop ended.
#include <atomic>
#include <chrono>
#include <future>

#include "support/patience.hpp"
#include "../../shell_rules/cases.hpp"
#include "test_app.hpp"

namespace selka::backends::headless::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ShellTest, ClosuresAndWindowRequestsFromOtherThreadsRunInPostingOrder) {
  TestApp app;
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  auto main = *h.get_window("main");

  // Two posting threads: each one's closures and requests keep their order,
  // and a closure sees every request its thread posted before it.
  std::vector<std::string> seen;  // main thread only
  auto poster = [&](char name) {
    for (int i = 0; i < 200; ++i) {
      std::string tag = std::string(1, name) + std::to_string(i);
      ASSERT_TRUE(main.set_title(tag));
      ASSERT_TRUE(h.run_on_main([&seen, &h, tag] {
        EXPECT_TRUE(h.is_main_thread());
        seen.push_back(tag);
      }));
    }
  };
  std::thread a(poster, 'a'), b(poster, 'b');
  a.join();
  b.join();
  // A query waits for the main thread, after everything posted before it.
  auto title = main.title();
  ASSERT_TRUE(title);

  ASSERT_EQ(seen.size(), 400u);
  int next_a = 0, next_b = 0;
  for (const auto& tag : seen) {
    int& next = tag[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(tag.substr(1), std::to_string(next)) << tag;
    ++next;
  }
  EXPECT_TRUE(*title == "a199" || *title == "b199") << *title;
}

TEST_F(ShellTest, RequestsFromOtherThreadsAreQueuedAndQueriesWaitForTheMainThread) {
  TestApp app;
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  auto main = *h.get_window("main");

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  ASSERT_TRUE(h.run_on_main([opened] { opened.wait(); }));  // the main thread is busy

  auto request = std::async(std::launch::async, [&] { return main.show(); });
  ASSERT_EQ(request.wait_for(selka::testing::kPatience), std::future_status::ready) << "a request waited for the main thread";
  EXPECT_TRUE(request.get());

  auto query = std::async(std::launch::async, [&] { return main.is_visible(); });
  EXPECT_EQ(query.wait_for(100ms), std::future_status::timeout) << "a query answered without the main thread";
  gate.set_value();
  auto visible = query.get();
  ASSERT_TRUE(visible);
  EXPECT_TRUE(*visible);  // the queued show ran before the query
}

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
