// What tests and the harness do as the user and the system: inject failures,
// answer dialogs, load custom-scheme pages, hand over deep links and second
// starts, pick menu items, move the virtual clock.
#include <atomic>

#include "runtime/runtime.hpp"
#include "test_app.hpp"

namespace selka::backends::headless::testing {
namespace {

// Drives the headless shell from the system side: each test starts a TestApp whose loop runs on
// its own thread, then plays the user or operating system through the backend's hooks
// (inject_failure, queue_dialog_answers, scheme_request, second_instance, deliver_deep_links,
// fail_load, activate_menu, advance). Results are checked through the shell handle and through the
// backend's request log. take_log drains that log, so tests call it to drop startup entries before
// the part they check. This first test pairs an operation name and target label with an action,
// and says whether that action must return the injected error.
TEST_F(ShellTest, InjectedFailuresHitTheNamedOperationForTheNamedWindowOrForAll) {
  // One row: the operation name and window label the failure is injected for, the action run
  // through the handle, and whether the action must return the injected error rather than succeed.
  struct Case {
    std::string op, injected_for;
    std::function<Status(shell::ShellHandle&)> act;
    bool fails;
  };
  // Wraps a window action as a handle action by looking up the labelled window and dereferencing
  // the lookup, so the label must exist when the row runs.
  auto on = [](const char* label, auto fn) {
    return [label, fn](shell::ShellHandle& h) -> Status { return fn(*h.get_window(label)); };
  };
  // Reduces a query's Result to a Status that keeps only the error, so calls that return values
  // fit the same row type as plain requests.
  auto query_status = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The rows cover several kinds of match. The label "main" hits main while "call-popup" does not,
  // and an empty label hits any window. A different operation name (hide injected, navigate run)
  // must pass. For events, "*" hits a broadcast, "main" does not hit a broadcast but does hit a
  // send to main. The deep_link_launch row expects the failure injected under deep_link_current to
  // reach it as well.
  const Case cases[] = {
      {"show", "main", on("main", [](shell::ShellWindow w) { return w.show(); }), true},
      {"show", "call-popup", on("main", [](shell::ShellWindow w) { return w.show(); }), false},
      {"show", "", on("main", [](shell::ShellWindow w) { return w.show(); }), true},
      {"navigate", "main", on("main", [](shell::ShellWindow w) { return w.navigate("https://x.example/"); }), true},
      {"hide", "main", on("main", [](shell::ShellWindow w) { return w.navigate("https://x.example/"); }), false},
      {"is_visible", "main", on("main", [=](shell::ShellWindow w) { return query_status(w.is_visible()); }), true},
      {"url", "", on("main", [=](shell::ShellWindow w) { return query_status(w.url()); }), true},
      {"event", "*", [](shell::ShellHandle& h) { return h.broadcast_event("tray-set-menu", "\"visible\""); }, true},
      {"event", "main", [](shell::ShellHandle& h) { return h.broadcast_event("tray-set-menu"); }, false},
      {"event", "main", [](shell::ShellHandle& h) { return h.send_window_event("main", "open-settings"); }, true},
      {"set_activation_policy", "",
       [](shell::ShellHandle& h) { return h->set_activation_policy(shell::ActivationPolicy::Accessory); }, true},
      {"run_on_main", "", [](shell::ShellHandle& h) { return h.run_on_main([] {}); }, true},
      {"clear_browsing_data", "", [](shell::ShellHandle& h) { return h->clear_browsing_data(); }, true},
      {"deep_link_current", "", [=](shell::ShellHandle& h) { return query_status(h->deep_link_current()); }, true},
      {"deep_link_current", "", [=](shell::ShellHandle& h) { return query_status(h->deep_link_launch()); }, true},
      {"create_window", "call-popup",
       [=](shell::ShellHandle& h) {
         // The label matches the failure's target, so create_window is refused for it.
         shell::WindowSettings s;
         s.label = "call-popup";
         return query_status(h->create_window(s));
       },
       true},
  };
  TestApp app;
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " for '" + c.injected_for + "'");
    // The error text carries the operation name, so the check below tells the rows apart; the
    // failure is cleared right after the action so each row starts with none in place.
    app.backend.inject_failure(c.op, c.injected_for, "boom: " + c.op);
    Status st = c.act(h);
    app.backend.inject_failure(c.op, c.injected_for, std::nullopt);
    if (c.fails) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), "boom: " + c.op);
    } else {
      EXPECT_TRUE(st) << st.error();
    }
    // Running the action again after the clear proves the clear took effect.
    EXPECT_TRUE(c.act(h)) << "still failing after the failure was cleared";
  }
  // A refused request is in the log with its error; the state did not change.
  app.backend.take_log();
  // main is hidden first, so a show that wrongly went through would leave it visible, which the
  // last check catches.
  app.backend.inject_failure("show", "main", "no display");
  EXPECT_TRUE(h.get_window("main")->hide());
  EXPECT_FALSE(h.get_window("main")->show());
  auto log = app.backend.take_log();
  // log[0] is the hide; log[1] is the refused show, recorded with the injected error text.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].at("op"), "show");
  EXPECT_EQ(log[1].at("error"), "no display");
  EXPECT_FALSE(app.backend.window_state("main").value()->visible);
}

TEST_F(ShellTest, DialogsTakeTheQueuedAnswersInOrderAndCancelWithoutOne) {
  TestApp app;
  app.start(minimal_definition());
  shell::ShellHandle h = app.handle();
  // Five answers consumed in order: the first prompt gets "acme", the second prompt's ok returns
  // its default text, the first confirm gets cancel, save_panel gets the path, and the last
  // confirm gets ok.
  app.backend.queue_dialog_answers({DialogAnswer::with_text("acme"), DialogAnswer::ok(), DialogAnswer::cancel(),
                                    DialogAnswer::with_text("/tmp/out.txt"), DialogAnswer::ok()});
  // Alerts have one button and take no answer.
  h->alert_warning("That is not a Selka address.", "Enter a subdomain, for example test.");
  EXPECT_EQ(h->prompt_text("Subdomain", "Choose", "selka.example", "Apply", "Cancel"), "acme");
  // An ok answer with no text yields the prompt's default value, the third argument.
  EXPECT_EQ(h->prompt_text("Subdomain", "Choose", "selka.example", "Apply", "Cancel"), "selka.example");
  EXPECT_FALSE(h->confirm("Clear cache", "...", "Clear and reload", "Cancel"));
  EXPECT_EQ(h->save_panel("notes.txt"), std::filesystem::path("/tmp/out.txt"));
  EXPECT_TRUE(h->confirm("Clear cache", "...", "Clear and reload", "Cancel"));
  // Nothing queued: cancelled.
  EXPECT_EQ(h->prompt_text("Subdomain", "Choose", "x", "Apply", "Cancel"), std::nullopt);
  EXPECT_EQ(h->save_panel("notes.txt"), std::nullopt);
  EXPECT_FALSE(h->confirm("Clear cache", "...", "Clear and reload", "Cancel"));

  // The first entry, create_window, is the startup creation of main, still there because nothing
  // drained the log before.
  auto log = app.backend.take_log();
  EXPECT_EQ(ops_of(log), (std::vector<std::string>{"create_window", "alert", "prompt", "prompt", "confirm", "save_panel",
                                                   "confirm", "prompt", "save_panel", "confirm"}));
  EXPECT_EQ(log[1].at("title"), "That is not a Selka address.");
  EXPECT_EQ(log[1].at("style"), "warning");
  EXPECT_EQ(log[4].at("ok_label"), "Clear and reload");
  // log[4] is the first confirm, which got the cancel answer and is logged as false.
  EXPECT_EQ(log[4].at("answer"), false);
  // log[7] is the prompt after the queue ran out; its cancelled answer is logged as null.
  EXPECT_TRUE(log[7].at("answer").is_null());
}

TEST_F(ShellTest, ADialogOpenedOffTheMainThreadRunsThereAndItsCallerWaits) {
  // The request log prints each dialog on the thread that runs it.
  std::atomic<int> panels_on_main{0}, panels_elsewhere{0};
  // The sink counts only save-panel lines, sorted by whether they arrive on the thread that start
  // recorded as main_id.
  TestApp app(Options{.verbose = true, .verbose_sink = [&](const std::string& line) {
                        if (line != "save panel") return;
                        if (std::this_thread::get_id() == app.main_id) ++panels_on_main;
                        else ++panels_elsewhere;
                      }});
  app.start(minimal_definition());
  // One queued answer, so the panel returns this path once it runs.
  app.backend.queue_dialog_answers({DialogAnswer::with_text("/tmp/a.txt")});
  // While the main thread is busy the worker's panel cannot open.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Blocks the main thread on the gate, so the worker's panel request has to wait in its queue.
  ASSERT_TRUE(app.handle().run_on_main([opened] { opened.wait(); }));
  auto panel = std::async(std::launch::async, [&] { return app.handle()->save_panel("a.txt"); });
  // The 100 ms is only a window to observe that the worker is still blocked; a timeout is the
  // expected outcome.
  EXPECT_EQ(panel.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(panels_on_main + panels_elsewhere, 0) << "the panel opened while the main thread was busy";
  // Releasing the gate lets the loop reach the queued panel, whose answer then returns to the
  // waiting worker.
  gate.set_value();
  EXPECT_EQ(panel.get(), std::filesystem::path("/tmp/a.txt"));
  // One panel line printed on the main thread and none elsewhere shows the dialog ran there, not
  // on the calling worker.
  EXPECT_EQ(panels_on_main, 1);
  EXPECT_EQ(panels_elsewhere, 0);
}

TEST_F(ShellTest, CustomSchemeRequestsAreAnsweredByTheirHandler) {
  TestApp app;
  auto def = minimal_definition();
  std::vector<std::string> asked;
  // The handler records each URL it is asked for and always answers with the same 200 HTML page
  // carrying one header.
  def.schemes["selka-offline"] = [&](const std::string& url) {
    asked.push_back(url);
    return shell::SchemeResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>offline</p>"};
  };
  app.start(std::move(def));
  // scheme_request plays the web engine asking for a URL of the custom scheme and returns the
  // handler's response.
  auto r = app.backend.scheme_request("selka-offline://localhost/?target=https%3A%2F%2Fselka.example%2F");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<p>offline</p>");
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0].second, "text/html; charset=utf-8");
  // Schemes are case-insensitive; the handler sees the URL as requested.
  EXPECT_TRUE(app.backend.scheme_request("SELKA-OFFLINE://localhost/x"));
  EXPECT_EQ(asked.back(), "SELKA-OFFLINE://localhost/x");
  // A scheme with no registered handler is refused with an error naming the whole URL.
  auto unknown = app.backend.scheme_request("selka-other://localhost/");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no handler for the scheme of selka-other://localhost/");
}

TEST_F(ShellTest, LaunchLinksAreTheArgumentsOfRegisteredSchemes) {
  struct Case {
    std::vector<std::string> args;
    // nullopt when no argument after the program path is a link of a registered scheme.
    std::optional<std::vector<std::string>> links;
  };
  const Case cases[] = {
      {{"/usr/bin/selka"}, std::nullopt},
      {{"/usr/bin/selka", "--launched-by-autostart"}, std::nullopt},
      // The program path never counts, even when it looks like a link.
      {{"selka://auth?code=0", "https://selka.example/"}, std::nullopt},
      {{"/usr/bin/selka", "selka://auth?code=1", "x", "SELKA2://auth", "tel:123", "mailto:a@b", "selka"},
       std::vector<std::string>{"selka://auth?code=1", "selka2://auth", "tel:123"}},
  };
  // A fresh app per row, because the arguments are fixed when the app starts.
  for (const auto& c : cases) {
    TestApp app;
    app.start(minimal_definition(c.args));
    auto links = app.handle()->deep_link_current();
    ASSERT_TRUE(links);
    EXPECT_EQ(*links, c.links);
    // Right after start, the launch links and the current links are the same.
    EXPECT_EQ(app.handle()->deep_link_launch().value(), c.links);
  }
}

TEST_F(ShellTest, DeepLinkBatchesReachTheListenerAsTheyWereDelivered) {
  TestApp app;
  auto def = minimal_definition();
  std::vector<std::string> batches;
  // The listener is registered in setup, before any delivery, and stores each payload as the
  // string it was given.
  def.setup = [&](shell::ShellHandle h) { h->on_deep_link([&](std::string payload) { batches.push_back(payload); }); };
  app.start(std::move(def));
  ASSERT_TRUE(app.backend.deliver_deep_links(R"(["selka://auth?x=1","selka://auth?x=2"])"));
  // A payload that is not a JSON array still reaches the listener as delivered.
  ASSERT_TRUE(app.backend.deliver_deep_links(R"("not an array")"));
  EXPECT_EQ(batches, (std::vector<std::string>{R"(["selka://auth?x=1","selka://auth?x=2"])", R"("not an array")"}));
}

TEST_F(ShellTest, ASecondStartReachesTheProgramOnAWorkerAndItsLinksAsABatch) {
  TestApp app;
  auto def = minimal_definition();
  std::vector<std::string> batches;
  std::vector<std::string> second_args;
  std::string second_cwd;
  shell::ActionProof second_proof;
  // Starts true, so the check below only passes if the hook ran and reported being off the main
  // thread.
  std::atomic<bool> on_main{true};
  def.setup = [&](shell::ShellHandle h) { h->on_deep_link([&](std::string payload) { batches.push_back(payload); }); };
  def.on_second_instance = [&](shell::ShellHandle h, std::vector<std::string> args, std::string cwd,
                               shell::ActionProof proof) {
    on_main = h.is_main_thread();
    second_args = args;
    second_cwd = cwd;
    second_proof = proof;
    (void)h.get_window("main")->show();
  };
  app.start(std::move(def));
  const shell::ActionProof proof{.startup_id = "launcher/selka/7-0-host_TIME4242", .activation_token = "token-7"};
  // A start with no link arguments: the hook gets the arguments, folder and proof as passed, and
  // no batch reaches the listener.
  ASSERT_TRUE(app.backend.second_instance({"/usr/bin/selka", "--launched-by-autostart"}, "/home/u", proof));
  EXPECT_FALSE(on_main);
  EXPECT_EQ(second_args, (std::vector<std::string>{"/usr/bin/selka", "--launched-by-autostart"}));
  EXPECT_EQ(second_cwd, "/home/u");
  EXPECT_EQ(second_proof, proof);
  EXPECT_TRUE(batches.empty());
  // The request the worker queued has run by the time the start is handled.
  EXPECT_TRUE(app.backend.window_state("main").value()->visible);

  ASSERT_TRUE(app.backend.second_instance({"/usr/bin/selka", "selka://auth?code=9", "https://x.example/"}, "/"));
  EXPECT_EQ(batches, (std::vector<std::string>{R"(["selka://auth?code=9"])"}));
}

// Links opened while the program runs: the reopen the program asks for
// comes first, then the links become the current ones, reach the pages of
// "main" and then the listener, all behind the reopen's requests.
TEST_F(ShellTest, ASecondStartsLinksBecomeCurrentAndReachMainAfterTheReopen) {
  TestApp app;
  // Starting with a launch link shows that later starts change the current links but not the
  // launch ones.
  auto def = minimal_definition({"/usr/bin/selka", "selka://auth?launch=1"});
  std::vector<std::string> batches;
  std::atomic<bool> heard_on_main{false};
  def.setup = [&](shell::ShellHandle h) {
    // Weak, as the program's own listener holds it: the core keeps its
    // listeners, so a strong handle here would keep the core for ever.
    h->on_deep_link([&, weak = std::weak_ptr<shell::ShellCore>(h.core())](std::string payload) {
      // Once the core is gone, the lock fails and the listener does nothing.
      auto core = weak.lock();
      if (!core) return;
      shell::ShellHandle app(std::move(core));
      if (app.is_main_thread()) heard_on_main = true;
      batches.push_back(payload);
      (void)app.get_window("main")->navigate("https://selka.example/heard");
    });
  };
  // The reopen: show, then set_focus, which become the first two requests in the log.
  def.on_second_instance = [](shell::ShellHandle h, std::vector<std::string>, std::string, shell::ActionProof) {
    auto main = h.get_window("main");
    (void)main->show();
    (void)main->set_focus();
  };
  app.start(std::move(def));
  shell::ShellHandle h = app.handle();
  (void)app.backend.take_log();

  // The expected batch holds the registered-scheme links in argument order; mailto and --flag are
  // left out.
  const std::string batch = R"(["tel:+4930123456","selka://auth?code=1"])";
  ASSERT_TRUE(app.backend.second_instance({"/usr/bin/selka", "tel:+4930123456", "mailto:a@b.example",
                                           "selka://auth?code=1", "--flag"}, "/"));
  auto log = app.backend.take_log();
  // The reopen's show and set_focus come first, then the deep-link event to main, then the
  // listener's navigate.
  EXPECT_EQ(ops_of(log), (std::vector<std::string>{"show", "set_focus", "event", "navigate"}));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].at("target"), "main");
  EXPECT_EQ(log[2].at("name"), "deep-link://new-url");
  // Compared after parsing, so the check does not depend on the payload's spacing.
  EXPECT_EQ(log[2].at("payload"), json::parse(batch).value());
  EXPECT_EQ(batches, std::vector<std::string>{batch});
  // The listener runs off the main thread, so the flag stays false.
  EXPECT_FALSE(heard_on_main);
  EXPECT_EQ(h->deep_link_current().value(), (std::vector<std::string>{"tel:+4930123456", "selka://auth?code=1"}));
  EXPECT_EQ(h->deep_link_launch().value(), std::vector<std::string>{"selka://auth?launch=1"});

  // A start without links leaves the current ones; the next batch replaces them.
  ASSERT_TRUE(app.backend.second_instance({"/usr/bin/selka", "https://x.example/"}, "/"));
  // Without a registered link, only the reopen runs, with no event and no listener call.
  EXPECT_EQ(ops_of(app.backend.take_log()), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_EQ(h->deep_link_current().value(), (std::vector<std::string>{"tel:+4930123456", "selka://auth?code=1"}));
  ASSERT_TRUE(app.backend.second_instance({"/usr/bin/selka", "TEL:1"}, "/"));
  // TEL:1 comes back as tel:1 and replaces both earlier links, while the launch links stay as they
  // were.
  EXPECT_EQ(h->deep_link_current().value(), std::vector<std::string>{"tel:1"});
  EXPECT_EQ(h->deep_link_launch().value(), std::vector<std::string>{"selka://auth?launch=1"});
  // The last event sent carries the new batch.
  EXPECT_EQ(app.backend.take_events().back().payload_json, R"(["tel:1"])");
}

// A failed main-frame load: the window reports the address it was loading,
// and the program's hook may put a page of its own in the engine's place.
TEST_F(ShellTest, AFailedLoadShowsThePageTheProgramNames) {
  TestApp app;
  auto def = minimal_definition();
  std::vector<std::pair<std::string, shell::LoadFailureKind>> heard;
  // The hook runs on the main thread. Returning nullopt leaves the failed address in place;
  // returning a URL loads that URL into the window. Only Network failures get the offline page.
  def.on_load_failed = [&](shell::ShellHandle h, const shell::LoadFailure& f) -> std::optional<std::string> {
    EXPECT_TRUE(h.is_main_thread());
    heard.emplace_back(f.window_label + " " + f.url, f.kind);
    if (f.kind != shell::LoadFailureKind::Network) return std::nullopt;
    return "selka-offline://localhost/";
  };
  app.start(std::move(def));
  (void)app.backend.take_log();

  // A Cancelled failure: the hook declines, so the window keeps the failed address and no request
  // is logged.
  auto kept = app.backend.fail_load("main", "https://selka.example/a", shell::LoadFailureKind::Cancelled);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_EQ(app.backend.window_state("main").value()->url, "https://selka.example/a");
  EXPECT_TRUE(app.backend.take_log().empty());

  // A Network failure: the hook's offline URL is loaded, which shows as a single navigate request.
  auto shown = app.backend.fail_load("main", "https://selka.example/b", shell::LoadFailureKind::Network);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "selka-offline://localhost/");
  EXPECT_EQ(app.backend.window_state("main").value()->url, "selka-offline://localhost/");
  EXPECT_EQ(ops_of(app.backend.take_log()), std::vector<std::string>{"navigate"});
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, shell::LoadFailureKind>>{
                       {"main https://selka.example/a", shell::LoadFailureKind::Cancelled},
                       {"main https://selka.example/b", shell::LoadFailureKind::Network}}));

  // No window has this label, so fail_load returns an error.
  auto missing = app.backend.fail_load("call-popup", "https://selka.example/", shell::LoadFailureKind::Network);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window not found");
}

TEST_F(ShellTest, MenuItemsGoToTheProgramAndTheShellsOwnItemsActInTheShell) {
  TestApp app;
  auto def = minimal_definition();
  std::vector<std::string> picked;
  // The builder gets the default menu and inserts its item at index 2 of the first submenu; the
  // default items, ending with predefined:quit, stay around it.
  def.build_menu = [](shell::ShellHandle, shell::Menu menu) -> Result<shell::Menu> {
    shell::MenuItem settings;
    settings.id = "settings";
    settings.title = "Settings\u2026";
    menu[0].submenu.insert(menu[0].submenu.begin() + 2, settings);
    return menu;
  };
  def.on_menu_event = [&](shell::ShellHandle, std::string_view id) { picked.emplace_back(id); };
  app.start(std::move(def));
  auto menu = app.backend.menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)[0].submenu[2].id, "settings");
  EXPECT_EQ((*menu)[0].submenu.back().id, "predefined:quit");

  ASSERT_TRUE(app.backend.activate_menu("settings"));
  // An id the built menu lacks still reaches on_menu_event.
  ASSERT_TRUE(app.backend.activate_menu("tray-open"));  // a page-made menu's item
  EXPECT_EQ(picked, (std::vector<std::string>{"settings", "tray-open"}));
  // The predefined quit item acts in the shell: the loop ends with status 0, and on_menu_event is
  // not called, so picked stays at two.
  ASSERT_TRUE(app.backend.activate_menu("predefined:quit"));
  EXPECT_EQ(app.join(), 0);
  EXPECT_EQ(picked.size(), 2u);
}

TEST_F(ShellTest, AMenuBuilderErrorStopsTheStart) {
  // Runs the backend on this thread without a TestApp, since the start is expected to fail before
  // any loop runs.
  HeadlessBackend backend;
  auto def = minimal_definition();
  bool setup_ran = false;
  def.setup = [&](shell::ShellHandle) { setup_ran = true; };
  def.build_menu = [](shell::ShellHandle, shell::Menu) -> Result<shell::Menu> { return fail("menu broke"); };
  auto r = backend.run(std::move(def));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "menu broke");
  // The menu is built before setup, so its error means setup never runs.
  EXPECT_FALSE(setup_ran);
  // The loop never became ready, so wait_ready reports false.
  EXPECT_FALSE(backend.wait_ready());
}

TEST_F(ShellTest, TheVirtualClockMovesOnlyWithAdvance) {
  TestApp app(Options{.virtual_clock = true});
  app.start(minimal_definition());
  ASSERT_NE(app.backend.virtual_clock(), nullptr);
  std::atomic<int> fired{0};
  // A 4 s timer on the runtime's clock; with the virtual clock on, it fires only when advance
  // moves time.
  runtime::clock().call_after(std::chrono::seconds(4), [&] { ++fired; });
  // 3999 ms leaves it 1 ms short; the next 1 ms reaches exactly 4 s and fires it once.
  ASSERT_TRUE(app.backend.advance(std::chrono::milliseconds(3999)));
  EXPECT_EQ(fired, 0);
  ASSERT_TRUE(app.backend.advance(std::chrono::milliseconds(1)));
  EXPECT_EQ(fired, 1);

  TestApp real;
  real.start(minimal_definition());
  // An app started without the option has no virtual clock, so advance is refused with this text.
  EXPECT_EQ(real.backend.advance(std::chrono::milliseconds(1)).error(), "the virtual clock is not in use");
}

TEST_F(ShellTest, VerboseModePrintsEachRequestWithoutQueriesOrScripts) {
  std::vector<std::string> lines;
  std::mutex m;
  // Lines are pushed from the loop's thread, so they are collected and later read under the mutex.
  TestApp app(Options{.verbose = true, .verbose_sink = [&](const std::string& line) {
                        std::lock_guard lock(m);
                        lines.push_back(line);
                      }});
  auto def = minimal_definition();
  // Setup sends requests that carry secrets in a URL query, a script and an event payload, to show
  // what the printed lines leave out.
  def.setup = [](shell::ShellHandle h) {
    auto main = *h.get_window("main");
    (void)main.show();
    (void)main.set_focus();
    (void)main.navigate("https://acme.selka.example/auth/sso/callback?code=secret#x");
    (void)main.eval("localStorage.token = 'secret'");
    (void)h->set_activation_policy(shell::ActivationPolicy::Accessory);
    (void)h.broadcast_event("tray-set-menu", "\"secret\"");
  };
  app.start(std::move(def));
  std::lock_guard lock(m);
  // The navigate line keeps the path but replaces the query and fragment with an ellipsis; the
  // script and the event payload are not printed.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "window main created (hidden) at https://selka.example/index.html",
                       "window main shown",
                       "window main focused",
                       "window main navigated to https://acme.selka.example/auth/sso/callback?\u2026",
                       "window main ran a script",
                       "activation policy: accessory",
                       "event \"tray-set-menu\" to every window",
                   }));
}

}  // namespace
}  // namespace selka::backends::headless::testing
