// The shell's shared rules on the headless backend: the page-call and
// threading case tables (tests/shell_rules/cases.hpp, run on GTK too), the
// default menu, the deep-link filter and the accelerator reading.
#include "../../shell_rules/cases.hpp"
#include "backends/headless/window.hpp"
#include "shell/accelerator.hpp"
#include "shell/deep_link_filter.hpp"
#include "shell/default_menu.hpp"
#include "test_app.hpp"

namespace selka::backends::headless::testing {
namespace {

shell::AppDefinition case_program() {
  auto def = minimal_definition();
  def.check_command = shell_rules::check_case_call;
  def.dispatch_command = shell_rules::dispatch_case_command;
  return def;
}

TEST_F(ShellTest, PageCallCases) {
  TestApp app;
  app.start(case_program());
  for (const auto& c : shell_rules::page_call_cases()) {
    CallRequest request;
    request.origin = c.refused_origin ? shell_rules::kRefusedOrigin : "https://selka.example";
    request.command = c.command;
    if (c.body == shell_rules::Body::Bytes) request.bytes = std::vector<std::uint8_t>(c.size, 7);
    else request.args_json = shell_rules::json_body(c);
    auto r = app.backend.call(std::move(request));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    shell_rules::expect_outcome(c, r->ok, nlohmann::json::parse(r->payload_json));
  }
}

// A call made on the main thread itself goes through the same pipeline while
// the loop keeps going for it.
TEST_F(ShellTest, PageCallCasesFromTheMainThread) {
  TestApp app;
  app.start(case_program());
  for (const char* name : {"malformed", "throws", "drops-later", "answered-later"}) {
    const auto& c = *std::ranges::find(shell_rules::page_call_cases(), std::string_view(name),
                                       &shell_rules::PageCallCase::name);
    auto r = selka::testing::on_main(app.handle(), [&] {
      return app.backend.call(
          {.origin = "https://selka.example", .command = c.command, .args_json = shell_rules::json_body(c)});
    });
    ASSERT_TRUE(r) << name;
    shell_rules::expect_outcome(c, r->ok, nlohmann::json::parse(r->payload_json));
  }
}

// What the headless shell keeps as the window's title.
std::string recorded_title(shell::ShellWindow window) {
  auto* headless = dynamic_cast<HeadlessWindow*>(window.impl());
  return headless ? headless->state().title : "<not a headless window>";
}

TEST_F(ShellTest, ThreadingCases) {
  TestApp app;
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  auto main = *h.get_window("main");
  shell_rules::expect_inline_on_the_main_thread(h, main);
  shell_rules::expect_worker_requests_in_order(h, main);
  shell_rules::expect_requests_not_awaited_and_queries_wait(h, main);
  shell_rules::expect_request_done_before_a_later_closure(h, main, recorded_title);
  shell_rules::expect_made_size_from_a_worker(h, main);
  ASSERT_TRUE(app.stop());
  shell_rules::expect_after_end(h, main);
}

TEST_F(ShellTest, CoreCases) {
  TestApp app;
  auto def = minimal_definition();
  def.on_second_instance = shell_rules::note_second_start;
  app.start(std::move(def));
  shell_rules::expect_core_rules(app.handle());
  shell_rules::expect_second_start_order(app.handle());
}

// Centring without a monitor: the GTK side cannot switch its monitors off.
TEST_F(ShellTest, CoreCasesWithoutAMonitor) {
  TestApp app;
  app.start(minimal_definition());
  app.backend.set_monitors({});
  shell_rules::expect_no_centre_without_a_monitor(app.handle(), *app.handle().get_window("main"));
}

TEST_F(ShellTest, CoreCasesOfTheExit) {
  {
    TestApp app;
    app.start(minimal_definition());
    shell_rules::request_two_exits(app.handle());
    auto code = app.join();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, shell_rules::kLastExitCode);
  }
  {
    TestApp app;
    app.start(minimal_definition());
    shell_rules::close_the_only_window(app.handle());
    auto code = app.join();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
  }
}

TEST_F(ShellTest, RunOrderCases) {
  for (const auto& c : shell_rules::run_order_cases()) {
    TestApp app;
    app.start(shell_rules::with_run_order_hooks(minimal_definition(), c));
    if (c.act) c.act(app.handle());
    // A case that failed before it ended the run is ended here.
    auto status = ::testing::Test::HasFatalFailure() ? app.stop() : app.join();
    shell_rules::expect_run_order(c, status, app.handle());
  }
}

// The log and failure injection come in through the one admission step: a
// refused request is logged with its error and never runs; a query is refused
// without a log entry.
TEST_F(ShellTest, InjectedFailuresPassTheAdmissionStepOnly) {
  TestApp app;
  app.start(minimal_definition());
  auto main = *app.handle().get_window("main");
  (void)app.backend.take_log();
  app.backend.inject_failure("set_title", "main", "no titles today");
  app.backend.inject_failure("url", "main", "no address today");
  EXPECT_EQ(main.set_title("x").error(), "no titles today");
  EXPECT_EQ(main.url().error(), "no address today");
  ASSERT_TRUE(main.set_size({640, 480}));
  auto log = app.backend.take_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].dump(), R"({"op":"set_title","window":"main","title":"x","error":"no titles today"})");
  EXPECT_EQ(log[1].dump(), R"({"op":"set_size","window":"main","width":640.0,"height":480.0})");
  auto state = app.backend.window_state("main");
  ASSERT_TRUE(state && *state);
  EXPECT_NE((*state)->title, "x");
}

// ---- the default menu, deep links, accelerators ------------------------------------

TEST(DefaultMenu, ApplicationEditAndWindowSubmenusOfPredefinedItems) {
  shell::Menu menu = shell::default_menu("Selka");
  std::vector<std::string> shape;
  for (const auto& sub : menu) {
    ASSERT_TRUE(sub.is_submenu);
    std::string line = sub.title + ":";
    for (const auto& item : sub.submenu) {
      line += " " + (item.separator ? std::string("-") : item.title);
      if (!item.separator) {
        auto name = shell::predefined_name(item.id);
        ASSERT_TRUE(name) << item.id;
        // Each item is the predefined item of its name, so a page's
        // Predefined item and the default menu's agree.
        auto same = shell::predefined_item(*name, "Selka");
        ASSERT_TRUE(same);
        EXPECT_EQ(same->title, item.title);
        EXPECT_EQ(same->accelerator, item.accelerator);
      }
    }
    shape.push_back(line);
  }
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "Selka: About Selka - Hide Selka - Quit Selka",
                       "Edit: Undo Redo - Cut Copy Paste Select All",
                       "Window: Minimize Close Window",
                   }));
  EXPECT_TRUE(shell::check_accelerators(menu));
  EXPECT_EQ(shell::predefined_item("copy", "Selka", "Kopieren")->title, "Kopieren");
  // macOS-only items have nothing to do here and are not offered.
  EXPECT_FALSE(shell::predefined_item("services", "Selka"));
  EXPECT_FALSE(shell::predefined_item("hide-others", "Selka"));
  EXPECT_FALSE(shell::predefined_name("settings"));
  EXPECT_FALSE(shell::predefined_name("shell:quit"));
}

TEST_F(ShellTest, AnInvalidAcceleratorInTheApplicationMenuStopsTheStart) {
  HeadlessBackend backend;
  auto def = minimal_definition();
  def.build_menu = [](shell::ShellHandle, shell::Menu menu) -> Result<shell::Menu> {
    menu[0].submenu[0].accelerator = "Hyper+,";
    return menu;
  };
  auto r = backend.run(std::move(def));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid accelerator `Hyper+,`: unknown modifier `Hyper`");
}

TEST(DeepLinks, ArgumentsOfTheConfiguredSchemesInOrder) {
  const std::vector<std::string> schemes = {"tel", "callto", "sip", "selka", "SELKA2"};
  const std::vector<std::string> args = {
      "selka://auth?x=1",  // the program path is never a link, even when it looks like one
      "--launched-by-autostart",
      "SELKA://auth?code=1&state=2",
      "https://selka.example/",
      "tel:+41 44 000",
      "mailto:a@b.c",
      "selka2://auth/extra#frag",
      "not a url",
      "sip:alice@example.com",
  };
  EXPECT_EQ(shell::deep_links_in(args, schemes),
            (std::vector<std::string>{"selka://auth?code=1&state=2", "tel:+41 44 000", "selka2://auth/extra#frag",
                                      "sip:alice@example.com"}));
  EXPECT_TRUE(shell::deep_links_in({"selka"}, schemes).empty());
  EXPECT_TRUE(shell::deep_links_in({}, schemes).empty());
  EXPECT_EQ(shell::deep_link_batch({"selka://auth?code=1", "tel:1\"2"}), R"(["selka://auth?code=1","tel:1\"2"])");
  EXPECT_EQ(shell::deep_link_batch({}), "[]");
}

TEST(Accelerators, TheKeyIsMissingOrAPartIsEmpty) {
  EXPECT_EQ(shell::parse_accelerator("Ctrl+").error(), "invalid accelerator `Ctrl+`: no key");
  EXPECT_EQ(shell::parse_accelerator("Ctrl++Shift+K").error(), "invalid accelerator `Ctrl++Shift+K`: an empty part");
  EXPECT_EQ(shell::parse_accelerator("Ctrl+F99").error(), "invalid accelerator `Ctrl+F99`: unknown key `F99`");
  EXPECT_EQ(shell::parse_accelerator("Ctrl+Ctrl+K").error(), "invalid accelerator `Ctrl+Ctrl+K`: the modifier `Ctrl` is given twice");
}

}  // namespace
}  // namespace selka::backends::headless::testing
