// The shell's shared rules on the real GTK shell: the page-call and threading
// case tables of tests/shell_rules/cases.hpp, which the headless backend runs
// in tests/unit/shell/rules_test.cpp; the GTK window itself shows what a
// request did. Page calls come from a real page (and, for the refused origin,
// from a frame of another origin) through the bridge.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "../shell_rules/cases.hpp"
#include "gui_support.hpp"
#include "backends/gtk/gtk_backend.hpp"

namespace selka::gui_test {
namespace {

using shell::ShellHandle;

std::string case_page(bool refused_origin) {
  std::string script = "(async () => {\n";
  for (const auto& c : shell_rules::page_call_cases()) {
    if (c.refused_origin != refused_origin) continue;
    // Dumping the name through nlohmann::json quotes and escapes it, so it lands in the script as
    // a valid JavaScript string literal.
    script += "  await api.invoke('report', {kind: 'case', name: " + nlohmann::json(c.name).dump() +
              ", result: await settle(" + shell_rules::page_expression(c) + ")});\n";
  }
  script += "  await api.invoke('report', {kind: 'cases-done'});\n})();\n";
  // settle turns a rejected call into {ok: false, error}, so one refused case does not stop the
  // cases after it.
  return "<!doctype html><html><head><meta charset='utf-8'></head><body>" +
         std::string(refused_origin ? "" : "<iframe src='selka-test://other/frame.html'></iframe>") +
         "<script>const api = window.selka.core;\n"
         "async function settle(p) { try { return {ok: true, value: await p}; } catch (e) { return {ok: false, error: e}; } }\n" +
         script + "</script></body></html>";
}

TEST(GtkShellRules, PageCallCases) {
  Reports reports;
  auto def = test_app("selka-test://app/index.html",
                      {{"/index.html", case_page(false)}, {"/frame.html", case_page(true)}}, reports);
  // The test app's own dispatcher is kept so that 'report' calls still reach the Reports queue;
  // every other command goes to the shared case dispatcher.
  auto program = def.dispatch_command;  // "report" goes to the test
  def.dispatch_command = [program](shell::CommandCall call) {
    if (call.command == "report") return program(std::move(call));
    return shell_rules::dispatch_case_command(std::move(call));
  };
  // 'report' always passes the check by returning nullopt; any other call gets check_case_call's
  // verdict.
  def.check_command = [](const shell::CommandCall& call) -> std::optional<std::string> {
    if (call.command == "report") return std::nullopt;
    return shell_rules::check_case_call(call);
  };
  backends::gtk::GtkBackend backend;
  std::map<std::string, Json> results;
  int done = 0;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    // The loop stops after both pages are done or when take yields nothing. In the second case
    // done stays below 2, and the EXPECT after the run names the page that never finished.
    while (done < 2) {
      auto r = reports.take([](const Json& j) { return j.is_object(); });
      if (!r) break;
      // A later report under the same name replaces the earlier one in results.
      if ((*r)["kind"] == "cases-done") ++done;
      else results[(*r)["name"].get<std::string>()] = (*r)["result"];
    }
    app->exit(0);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(done, 2) << "a page never finished its cases";
  for (const auto& c : shell_rules::page_call_cases()) {
    auto it = results.find(c.name);
    ASSERT_NE(it, results.end()) << c.name;
    const Json& r = it->second;
    // Only a literal true counts as success. On success a missing 'value' becomes null through
    // value(), so cases that resolve to nothing still compare.
    const bool ok = r["ok"] == true;
    shell_rules::expect_outcome(c, ok, ok ? nlohmann::json(r.value("value", Json())) : nlohmann::json(r["error"]));
  }
}

// The GTK window's own title.
std::string gtk_title(shell::ShellWindow window) {
  // gtk_window_get_title returns null when no title is set, and that case maps to an empty string.
  const char* title = gtk_window_get_title(static_cast<GtkWindow*>(window.native_handle()));
  return title ? title : "";
}

TEST(GtkShellRules, ThreadingCases) {
  Reports reports;
  auto def = test_app("selka-test://app/index.html", {{"/index.html", "<!doctype html><p>rules</p>"}}, reports);
  std::promise<void> exited;
  auto exited_future = exited.get_future().share();
  def.on_run_event = [&](ShellHandle, const shell::RunEvent& e) {
    if (e.kind == shell::RunEventKind::Exit) exited.set_value();
  };
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    auto main = app.get_window("main");
    if (!main) {
      ADD_FAILURE() << "no main window";
      app->exit(1);
      return;
    }
    shell_rules::expect_inline_on_the_main_thread(app, *main);
    shell_rules::expect_worker_requests_in_order(app, *main);
    shell_rules::expect_requests_not_awaited_and_queries_wait(app, *main);
    // gtk_title is passed in so the shared case can read what the real GTK window shows after a
    // request.
    shell_rules::expect_request_done_before_a_later_closure(app, *main, gtk_title);
    shell_rules::expect_made_size_from_a_worker(app, *main);
    app->exit(0);
    // This blocks until on_run_event has seen the Exit event, so expect_after_end runs only
    // against an app whose loop has already ended.
    exited_future.wait();
    shell_rules::expect_after_end(app, *main);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
}

TEST(GtkShellRules, CoreCases) {
  Reports reports;
  auto def = test_app("selka-test://app/index.html", {{"/index.html", "<!doctype html><p>rules</p>"}}, reports);
  def.on_second_instance = shell_rules::note_second_start;
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    shell_rules::expect_core_rules(app);
    shell_rules::expect_second_start_order(app);
    app->exit(0);
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0);
}

TEST(GtkShellRules, RunOrderCases) {
  Reports reports;
  auto def = test_app("selka-test://app/index.html", {{"/index.html", "<!doctype html><p>rules</p>"}}, reports);
  // Each case gets a fresh backend and its own run, because every run ends the app.
  for (const auto& c : shell_rules::run_order_cases()) {
    backends::gtk::GtkBackend backend;
    // seen is filled in from inside the callback, so expect_run_order can check the handle after
    // run_app returns. It stays default-constructed if the callback never ran.
    ShellHandle seen;
    auto result = run_app(backend, shell_rules::with_run_order_hooks(def, c), [&](ShellHandle app) {
      seen = app;
      if (c.act) c.act(app);
    });
    shell_rules::expect_run_order(c, result, seen);
  }
}

TEST(GtkShellRules, CoreCasesOfTheExit) {
  Reports reports;
  auto def = test_app("selka-test://app/index.html", {{"/index.html", "<!doctype html><p>rules</p>"}}, reports);
  {
    backends::gtk::GtkBackend backend;
    // Only this copy carries the event hook; the later blocks run the plain def.
    auto with_events = def;
    with_events.on_run_event = shell_rules::note_run_event;
    // The log is cleared before the run, so expect_run_events_of_an_exit sees only this run's
    // events.
    shell_rules::reset_run_event_log();
    auto result = run_app(backend, with_events, [](ShellHandle app) { shell_rules::exit_from_a_worker(app); });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, shell_rules::kExitFromAWorker);
    shell_rules::expect_run_events_of_an_exit();
  }
  {
    backends::gtk::GtkBackend backend;
    // Two exits are requested, and the run's result must be kLastExitCode.
    auto result = run_app(backend, def, [](ShellHandle app) { shell_rules::request_two_exits(app); });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, shell_rules::kLastExitCode);
  }
  {
    backends::gtk::GtkBackend backend;
    auto result = run_app(backend, def, [](ShellHandle app) { shell_rules::close_the_only_window(app); });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 0);
  }
}

}  // namespace
}  // namespace selka::gui_test
