// The application's own operations as the headless shell shows them: they
// pass one admission step, as a window's do. An injected failure refuses the
// operation with its text before it reaches the main thread: a refused
// request is logged with its error and never runs, a question or the
// program's own closure is refused without an entry. An ended loop is
// refused before the backend is asked, and an event for a window that does
// not exist before the backend sees it; on the main thread, where the
// program still hears Exit, the operations run as a window's do.
#include <functional>

#include "shell/main_thread.hpp"
#include "test_app.hpp"

namespace selka::backends::headless::testing {
namespace {

constexpr const char* kRefusal = "refused for the test";

Status status_of(const auto& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

struct CoreOpCase {
  const char* op;     // the operation's name in the log and for failures
  const char* label;  // the label the failure is injected for
  std::function<Status(shell::ShellHandle)> call;
  // The refused request's entry; empty for a question or a closure.
  std::string refused_entry;
};

const std::vector<CoreOpCase>& core_op_cases() {
  static const std::vector<CoreOpCase> cases = {
      {"run_on_main", "",
       [](shell::ShellHandle app) { return app.run_on_main([] { ADD_FAILURE() << "a refused closure ran"; }); },
       ""},
      {"available_monitors", "", [](shell::ShellHandle app) { return status_of(app->query_monitors()); }, ""},
      {"primary_monitor", "", [](shell::ShellHandle app) { return status_of(app->query_primary_monitor()); }, ""},
      {"monitor_from_point", "",
       [](shell::ShellHandle app) { return status_of(app->query_monitor_from_point(10, 10)); }, ""},
      {"deep_link_current", "", [](shell::ShellHandle app) { return status_of(app->deep_link_launch()); }, ""},
      {"set_activation_policy", "",
       [](shell::ShellHandle app) { return app->set_activation_policy(shell::ActivationPolicy::Accessory); },
       R"({"op":"set_activation_policy","policy":"accessory","error":"refused for the test"})"},
      {"deactivate_app", "", [](shell::ShellHandle app) { return app->deactivate_app(); },
       R"({"op":"deactivate_app","error":"refused for the test"})"},
      {"clear_browsing_data", "", [](shell::ShellHandle app) { return app->clear_browsing_data(); },
       R"({"op":"clear_browsing_data","error":"refused for the test"})"},
      {"event", "*", [](shell::ShellHandle app) { return app.broadcast_event("to-all", R"({"n":1})"); },
       R"({"op":"event","target":"*","name":"to-all","payload":{"n":1},"error":"refused for the test"})"},
      {"event", "main", [](shell::ShellHandle app) { return app->send_window_event("main", "to-main", "not json"); },
       R"({"op":"event","target":"main","name":"to-main","payload":"not json","error":"refused for the test"})"},
  };
  return cases;
}

TEST_F(ShellTest, AnInjectedFailureRefusesTheCoresOperationAtItsAdmission) {
  TestApp app;
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  (void)app.backend.take_log();
  (void)app.backend.take_events();
  for (const auto& c : core_op_cases()) {
    SCOPED_TRACE(std::string(c.op) + " for `" + c.label + "`");
    app.backend.inject_failure(c.op, c.label, kRefusal);
    auto refused = c.call(h);
    app.backend.inject_failure(c.op, c.label, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kRefusal);
    std::vector<std::string> entries;
    for (const auto& e : app.backend.take_log()) entries.push_back(e.dump());
    EXPECT_EQ(entries, c.refused_entry.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refused_entry});
  }
  // Nothing refused reached a page or changed the application.
  EXPECT_TRUE(app.backend.take_events().empty());
  EXPECT_EQ(app.backend.activation_policy(), shell::ActivationPolicy::Regular);
}

// The shared checks come first: the backend hears of neither an event for a
// window that does not exist nor anything asked once the loop has ended.
TEST_F(ShellTest, TheSharedRefusalsComeBeforeTheBackendsAdmission) {
  TestApp app;
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  (void)app.backend.take_log();
  app.backend.inject_failure("event", "", kRefusal);
  auto missing = h.send_window_event("nowhere", "lost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), shell::kWindowGoneError);
  EXPECT_TRUE(app.backend.take_log().empty());

  for (const auto& c : core_op_cases()) app.backend.inject_failure(c.op, c.label, kRefusal);
  ASSERT_TRUE(app.stop());
  for (const auto& c : core_op_cases()) {
    // The deep links are the service's, which outlives the loop.
    if (std::string_view(c.op) == "deep_link_current") continue;
    SCOPED_TRACE(std::string(c.op) + " for `" + c.label + "`");
    auto after_end = c.call(h);
    ASSERT_FALSE(after_end);
    EXPECT_EQ(after_end.error(), shell::kLoopEndedError);
  }
}

// While the program hears Exit the loop has ended, yet on the main thread
// the core's operations run at once, as a window's do there.
TEST_F(ShellTest, WhileTheProgramHearsExitTheCoresOperationsRunOnTheMainThread) {
  struct Seen {
    bool ran_inline = false;
    Status event;
    Result<std::vector<shell::Monitor>> monitors = fail("not asked");
  };
  auto seen = std::make_shared<Seen>();
  auto def = minimal_definition();
  def.on_run_event = [seen](shell::ShellHandle app, const shell::RunEvent& e) {
    if (e.kind != shell::RunEventKind::Exit) return;
    (void)app.run_on_main([seen] { seen->ran_inline = true; });
    seen->event = app.broadcast_event("bye");
    seen->monitors = app->query_monitors();
  };
  TestApp app;
  app.start(std::move(def));
  ASSERT_TRUE(app.stop());
  EXPECT_TRUE(seen->ran_inline);
  EXPECT_TRUE(seen->event) << seen->event.error();
  ASSERT_TRUE(seen->monitors) << seen->monitors.error();
  EXPECT_EQ(seen->monitors->size(), 1u);
}

}  // namespace
}  // namespace selka::backends::headless::testing
