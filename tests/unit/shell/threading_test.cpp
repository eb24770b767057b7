// The threading rules every backend keeps: run_on_main inline on the main
// thread and FIFO from others, requests queued and not awaited, queries
// waiting for the main thread, and everything refused once the loop ended.
#include <atomic>
#include <chrono>
#include <future>

#include "support/patience.hpp"
#include "test_app.hpp"

namespace selka::backends::headless::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ShellTest, RunOnMainRunsInlineOnTheMainThread) {
  TestApp app;
  auto def = minimal_definition();
  std::atomic<bool> ran_before_return{false};
  std::atomic<bool> on_main{false};
  def.setup = [&](shell::ShellHandle h) {
    bool ran = false;
    ASSERT_TRUE(h.run_on_main([&] { ran = true; }));
    ran_before_return = ran;
    on_main = h.is_main_thread();
  };
  app.start(std::move(def));
  EXPECT_TRUE(ran_before_return);
  EXPECT_TRUE(on_main);
  EXPECT_FALSE(app.handle().is_main_thread());
}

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

TEST_F(ShellTest, OnTheMainThreadRequestsAndQueriesRunInline) {
  TestApp app;
  auto def = minimal_definition();
  std::optional<bool> visible_after_show;
  def.setup = [&](shell::ShellHandle h) {
    auto main = *h.get_window("main");
    ASSERT_TRUE(main.show());
    auto v = main.is_visible();
    if (v) visible_after_show = *v;
  };
  app.start(std::move(def));
  EXPECT_EQ(visible_after_show, true);
}

TEST_F(ShellTest, AfterTheLoopEndedEveryPostFailsWithTheLoopEndedText) {
  TestApp app;
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  auto main = *h.get_window("main");
  ASSERT_TRUE(app.stop());

  const std::string ended(shell::kLoopEndedError);
  EXPECT_EQ(h.run_on_main([] {}).error(), ended);
  EXPECT_EQ(main.show().error(), ended);
  EXPECT_EQ(main.navigate("https://selka.example/x").error(), ended);
  EXPECT_EQ(main.is_visible().error(), ended);
  EXPECT_EQ(main.url().error(), ended);
  EXPECT_EQ(h.broadcast_event("tray-set-menu", "\"visible\"").error(), ended);
  EXPECT_EQ(h.send_window_event("main", "open-settings").error(), ended);
  EXPECT_EQ(h->set_activation_policy(shell::ActivationPolicy::Accessory).error(), ended);
  shell::WindowSettings popup;
  popup.label = "call-popup";
  EXPECT_EQ(h->create_window(popup).error(), ended);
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
  std::vector<std::string> events;
  std::atomic<bool> all_on_main{true};
  def.on_run_event = [&](shell::ShellHandle h, const shell::RunEvent& e) {
    if (!h.is_main_thread()) all_on_main = false;
    switch (e.kind) {
      case shell::RunEventKind::Ready: events.push_back("ready"); break;
      case shell::RunEventKind::ExitRequested: events.push_back("exit-requested"); break;
      case shell::RunEventKind::Exit:
        events.push_back("exit");
        // The program may still use the shell during its exit steps.
        EXPECT_TRUE(h.get_window("main")->hide());
        break;
      default: events.push_back("other");
    }
  };
  app.start(std::move(def));
  std::thread([h = app.handle()] { h->exit(7); }).join();
  EXPECT_EQ(app.join(), 7);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit-requested", "exit"}));
  EXPECT_TRUE(all_on_main);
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
