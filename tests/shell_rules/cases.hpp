// The shell's shared rules as tables of cases, run against both backends:
// headless in tests/unit/shell/rules_test.cpp, GTK under a virtual X server
// in tests/gui/shell_rules_gui_tests.cpp. A case and its expected text are
// written once here, so the two backends cannot drift apart unnoticed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <mutex>
#include <utility>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/plugin_backend.hpp"
#include "shell/core_base.hpp"
#include "shell/page_call.hpp"
#include "shell/shell.hpp"
#include "shell/window_base.hpp"
#include "support/on_main.hpp"
#include "support/patience.hpp"

namespace selka::shell_rules {

// Waits in these cases are for the main thread; the limit only keeps a broken
// build from hanging and is never what a case measures.
using selka::testing::kPatience;
using selka::testing::on_main;

// ---- page calls ----------------------------------------------------------------

// Calls from this origin are refused by the case program's permission check.
inline constexpr const char* kRefusedOrigin = "selka-test://other";

enum class Body { JsonText, JsonStringOfSize, DeepArray, Bytes };

struct PageCallCase {
  const char* name;
  const char* command;
  Body body;
  const char* text;   // JsonText
  std::size_t size;   // JsonStringOfSize: the body's bytes; DeepArray: the depth; Bytes: the count
  bool refused_origin;
  bool ok;
  std::string expected;  // the resolved JSON, or the rejection text
  bool prefix = false;   // the rejection text starts with `expected`
};

inline std::string too_large(const char* command, std::size_t size) {
  return "the arguments of command `" + std::string(command) + "` are too large: " + std::to_string(size) +
         " bytes, at most " + std::to_string(shell::kMaxBodyBytes) + " bytes are accepted";
}

inline const std::vector<PageCallCase>& page_call_cases() {
  static const std::vector<PageCallCase> cases = {
      {"echo", "echo", Body::JsonText, R"({"a":[1,true,null]})", 0, false, true, R"({"a":[1,true,null]})"},
      {"malformed", "echo", Body::JsonText, R"({"a": 1,)", 0, false, false,
       "invalid JSON in the arguments of command `echo`: ", true},
      {"trailing", "echo", Body::JsonText, "{} {}", 0, false, false,
       "invalid JSON in the arguments of command `echo`: ", true},
      {"deep", "echo", Body::DeepArray, nullptr, 100000, false, false,
       "invalid JSON in the arguments of command `echo`: recursion limit exceeded", true},
      {"at-cap", "byte_count", Body::Bytes, nullptr, shell::kMaxBodyBytes, false, true,
       std::to_string(shell::kMaxBodyBytes)},
      {"over-cap-json", "echo", Body::JsonStringOfSize, nullptr, shell::kMaxBodyBytes + 1, false, false,
       too_large("echo", shell::kMaxBodyBytes + 1)},
      {"over-cap-bytes", "byte_count", Body::Bytes, nullptr, 9u * 1024 * 1024, false, false,
       too_large("byte_count", 9u * 1024 * 1024)},
      {"bytes", "byte_count", Body::Bytes, nullptr, 5, false, true, "5"},
      {"bytes-to-json-command", "echo", Body::Bytes, nullptr, 1, false, true, "null"},
      {"refused", "echo", Body::JsonText, "{}", 0, true, false, "Command echo not allowed by ACL"},
      {"refused-malformed", "echo", Body::JsonText, "{", 0, true, false, "Command echo not allowed by ACL"},
      {"refused-over-cap", "byte_count", Body::Bytes, nullptr, 9u * 1024 * 1024, true, false,
       "Command byte_count not allowed by ACL"},
      {"unknown", "no_such_command", Body::JsonText, "{}", 0, false, false, "Command no_such_command not found"},
      {"throws", "throw", Body::JsonText, "{}", 0, false, false, "command `throw` failed: it threw on purpose"},
      {"drops", "drop", Body::JsonText, "{}", 0, false, false, std::string(shell::kNoAnswerError)},
      {"drops-later", "drop_later", Body::JsonText, "{}", 0, false, false, std::string(shell::kNoAnswerError)},
      {"where", "where", Body::JsonText, R"({"b":1,"a":[true,null]})", 0, false, true,
       R"({"window":"main","webview":"main","on_main":true,"args":"{\"b\":1,\"a\":[true,null]}"})"},
      {"answered-later", "later", Body::JsonText, "{}", 0, false, true, R"("index.html")"},
      {"name-case", "Echo", Body::JsonText, "{}", 0, false, false, "Command Echo not found"},
      {"million-deep", "echo", Body::DeepArray, nullptr, 1000000, false, false,
       "invalid JSON in the arguments of command `echo`: recursion limit exceeded", true},
  };
  return cases;
}

// The JSON text of a case's body.
inline std::string json_body(const PageCallCase& c) {
  switch (c.body) {
    case Body::JsonText: return c.text;
    case Body::JsonStringOfSize: return '"' + std::string(c.size - 2, 'x') + '"';
    case Body::DeepArray: return std::string(c.size, '[') + std::string(c.size, ']');
    case Body::Bytes: break;
  }
  return {};
}

// The case as a page makes it: a script expression whose promise settles with
// the call.
inline std::string page_expression(const PageCallCase& c) {
  const std::string command = nlohmann::json(c.command).dump();
  switch (c.body) {
    case Body::JsonText: return "api.invokeJson(" + command + ", " + nlohmann::json(c.text).dump() + ")";
    case Body::JsonStringOfSize:
      return "api.invokeJson(" + command + ", '\"' + 'x'.repeat(" + std::to_string(c.size - 2) + ") + '\"')";
    case Body::DeepArray:
      return "api.invokeJson(" + command + ", '['.repeat(" + std::to_string(c.size) + ") + ']'.repeat(" +
             std::to_string(c.size) + "))";
    case Body::Bytes: return "api.invoke(" + command + ", new Uint8Array(" + std::to_string(c.size) + "))";
  }
  return {};
}

// The case program's permission check and commands.
inline std::optional<std::string> check_case_call(const shell::CommandCall& call) {
  if (call.origin == kRefusedOrigin) return "Command " + call.command + " not allowed by ACL";
  return std::nullopt;
}

inline bool dispatch_case_command(shell::CommandCall call) {
  const std::string& c = call.command;
  if (c == "echo") {
    call.reply.resolve_json(call.args ? call.args->dump() : "null");
  } else if (c == "byte_count") {
    if (!call.bytes) call.reply.reject("expected a byte body");
    else call.reply.resolve_json(std::to_string(call.bytes->size()));
  } else if (c == "throw") {
    throw std::runtime_error("it threw on purpose");
  } else if (c == "where") {
    // Where the command ran, and the arguments' text in the page's own order.
    call.reply.resolve_json(nlohmann::json{{"window", call.window_label},
                                           {"webview", call.webview_label},
                                           {"on_main", call.handle().is_main_thread()},
                                           {"args", call.args ? call.args->dump() : ""}}
                                .dump());
  } else if (c == "later") {
    // Answered from another thread after the main thread read main's address
    // for it: the caller waits for the answer, however late.
    std::thread([call = std::move(call)]() mutable {
      auto url = std::make_shared<std::promise<std::string>>();
      auto got = url->get_future();
      const auto posted = call.handle().run_on_main([url, handle = call.handle()] {
        auto main = handle.get_window("main");
        url->set_value(main ? main->url().value_or("") : "");
      });
      if (!posted) {
        call.reply.reject(posted.error());
        return;
      }
      const std::string address = got.get();
      call.reply.resolve_json(nlohmann::json(address.substr(address.rfind('/') + 1)).dump());
    }).detach();
  } else if (c == "drop") {
    // The reply goes out of scope unanswered, on the main thread.
  } else if (c == "drop_later") {
    // ... or on another thread, later.
    std::thread([call = std::move(call)] {}).detach();
  } else {
    return false;
  }
  return true;
}

// Checks one outcome against its case.
inline void expect_outcome(const PageCallCase& c, bool ok, const nlohmann::json& value) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(ok, c.ok) << value.dump();
  if (c.ok) {
    EXPECT_EQ(value, nlohmann::json::parse(c.expected));
    return;
  }
  ASSERT_TRUE(value.is_string()) << value.dump();
  const auto text = value.get<std::string>();
  if (c.prefix) EXPECT_TRUE(text.starts_with(c.expected)) << text;
  else EXPECT_EQ(text, c.expected);
}

// What a case saw happen, in order (any thread).
struct StepLog {
  std::mutex m;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(m);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    return std::exchange(steps, {});
  }
};

// ---- threading -------------------------------------------------------------------

// Requests and closures from two workers run in each worker's posting order,
// and a closure sees every request its worker posted before it.
inline void expect_worker_requests_in_order(shell::ShellHandle app, shell::ShellWindow window) {
  std::vector<std::string> seen;  // main thread only
  std::vector<std::string> titles_seen;
  auto poster = [&](char name) {
    for (int i = 0; i < 200; ++i) {
      const std::string tag = std::string(1, name) + std::to_string(i);
      ASSERT_TRUE(window.set_title(tag));
      ASSERT_TRUE(app.run_on_main([&seen, &titles_seen, app, window, tag] {
        EXPECT_TRUE(app.is_main_thread());
        seen.push_back(tag);
        // Another worker may have renamed it since, never to one of this
        // worker's older titles.
        auto title = window.title();
        titles_seen.push_back(title ? *title : "<error>");
      }));
    }
  };
  std::thread a(poster, 'a'), b(poster, 'b');
  a.join();
  b.join();
  // A query answers after everything posted before it has run.
  auto last = window.title();
  ASSERT_TRUE(last) << last.error();
  ASSERT_EQ(seen.size(), 400u);
  int next_a = 0, next_b = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::string& tag = seen[i];
    int& next = tag[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(tag.substr(1), std::to_string(next)) << tag;
    ++next;
    const std::string& title = titles_seen[i];
    if (title[0] == tag[0]) {
      EXPECT_GE(std::stoi(title.substr(1)), std::stoi(tag.substr(1))) << tag << " saw " << title;
    }
  }
  EXPECT_TRUE(*last == "a199" || *last == "b199") << *last;
}

// While the main thread is busy, a worker's request returns without waiting
// for it, and a worker's query waits: its answer comes from the main thread
// after the busy closure and the queued request.
inline void expect_requests_not_awaited_and_queries_wait(shell::ShellHandle app, shell::ShellWindow window) {
  ASSERT_TRUE(window.set_title("before"));
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  ASSERT_TRUE(app.run_on_main([opened, window] {
    opened.wait();
    (void)window.set_title("busy closure");  // inline: the main thread
  }));
  auto request = std::async(std::launch::async, [&] { return window.set_title("queued request"); });
  ASSERT_EQ(request.wait_for(kPatience), std::future_status::ready) << "a request waited for the main thread";
  EXPECT_TRUE(request.get());
  auto query = std::async(std::launch::async, [&] { return window.title(); });
  // Never ready while the main thread is held: only a wrong answer can end
  // this wait early.
  EXPECT_EQ(query.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "a query answered without the main thread";
  gate.set_value();
  ASSERT_EQ(query.wait_for(kPatience), std::future_status::ready);
  auto title = query.get();
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "queued request");
}

// What the backend itself shows as a window's title, read on the main
// thread past the shell's own queries: the GTK window's title, the headless
// window's record.
using NativeTitle = std::function<std::string(shell::ShellWindow)>;

// A worker's request and a closure it posts after it run in that order: the
// closure finds the request carried out on the backend's own window.
inline void expect_request_done_before_a_later_closure(shell::ShellHandle app, shell::ShellWindow window,
                                                       const NativeTitle& native_title) {
  ASSERT_FALSE(app.is_main_thread());
  ASSERT_TRUE(window.set_title("renamed"));
  EXPECT_EQ(on_main(app, [&] { return native_title(window); }), "renamed");
}

// A worker's size query gets the main thread's answer: the size the window
// was made with, at its scale (the cases' main window fits its monitor).
inline void expect_made_size_from_a_worker(shell::ShellHandle app, shell::ShellWindow window) {
  ASSERT_FALSE(app.is_main_thread());
  const shell::LogicalSize made = window.impl()->settings().size;
  auto scale = window.scale_factor();
  ASSERT_TRUE(scale) << scale.error();
  auto size = window.inner_size();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, static_cast<std::uint32_t>(std::lround(made.width * *scale)));
  EXPECT_EQ(size->height, static_cast<std::uint32_t>(std::lround(made.height * *scale)));
}

struct AfterEndCase {
  const char* name;
  std::function<Status(shell::ShellHandle, shell::ShellWindow)> call;
};

inline Status status_of(const auto& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

// Every way of reaching the main thread, once the loop has ended.
inline const std::vector<AfterEndCase>& after_end_cases() {
  static const std::vector<AfterEndCase> cases = {
      {"run_on_main", [](shell::ShellHandle app, shell::ShellWindow) { return app.run_on_main([] {}); }},
      {"show", [](shell::ShellHandle, shell::ShellWindow w) { return w.show(); }},
      {"set_title", [](shell::ShellHandle, shell::ShellWindow w) { return w.set_title("late"); }},
      {"navigate", [](shell::ShellHandle, shell::ShellWindow w) { return w.navigate("https://selka.example/x"); }},
      {"is_visible", [](shell::ShellHandle, shell::ShellWindow w) { return status_of(w.is_visible()); }},
      {"inner_size", [](shell::ShellHandle, shell::ShellWindow w) { return status_of(w.inner_size()); }},
      {"url", [](shell::ShellHandle, shell::ShellWindow w) { return status_of(w.url()); }},
      {"broadcast_event", [](shell::ShellHandle app, shell::ShellWindow) { return app.broadcast_event("late"); }},
      {"send_window_event", [](shell::ShellHandle app, shell::ShellWindow w) {
         return app.send_window_event(w.label(), "open-settings");
       }},
      {"set_activation_policy", [](shell::ShellHandle app, shell::ShellWindow) {
         return app->set_activation_policy(shell::ActivationPolicy::Accessory);
       }},
      {"create_window", [](shell::ShellHandle app, shell::ShellWindow) {
         shell::WindowSettings s;
         s.label = "late-popup";
         return status_of(app->create_window(s));
       }},
  };
  return cases;
}

inline void expect_after_end(shell::ShellHandle app, shell::ShellWindow window) {
  for (const auto& c : after_end_cases()) {
    auto status = c.call(app, window);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error(), shell::kLoopEndedError) << c.name;
  }
}

// On the main thread a closure, a request and a query all run inline; the
// caller, a worker, is not the main thread.
inline void expect_inline_on_the_main_thread(shell::ShellHandle app, shell::ShellWindow window) {
  EXPECT_FALSE(app.is_main_thread());
  struct Seen {
    bool on_main = false, posted = false, ran_before_return = false, shown = false;
    std::optional<bool> visible_after_show;
  };
  Seen seen = on_main(app, [&] {
    Seen s;
    s.on_main = app.is_main_thread();
    bool ran = false;
    s.posted = static_cast<bool>(app.run_on_main([&ran] { ran = true; }));
    s.ran_before_return = ran;
    s.shown = static_cast<bool>(window.show());
    if (auto v = window.is_visible()) s.visible_after_show = *v;
    return s;
  });
  EXPECT_TRUE(seen.on_main);
  EXPECT_TRUE(seen.posted);
  EXPECT_TRUE(seen.ran_before_return);
  EXPECT_TRUE(seen.shown);
  EXPECT_EQ(seen.visible_after_show, true);
}

// The run events as the program hears them: ready, then on an exit request
// the exit-requested and exit events, all on the main thread; during its
// exit steps the program may still use the shell.
struct RunEventLog {
  std::mutex m;
  std::vector<std::string> events;
  bool all_on_main = true;
  bool hide_during_exit = false;
};
inline RunEventLog& run_event_log() {
  static RunEventLog log;
  return log;
}
inline void note_run_event(shell::ShellHandle app, const shell::RunEvent& e) {
  auto& log = run_event_log();
  std::string name;
  switch (e.kind) {
    case shell::RunEventKind::Ready: name = "ready"; break;
    case shell::RunEventKind::ExitRequested: name = "exit-requested"; break;
    case shell::RunEventKind::Exit: name = "exit"; break;
    default: name = "other";
  }
  bool hidden = false;
  if (e.kind == shell::RunEventKind::Exit)
    if (auto main = app.get_window("main")) hidden = static_cast<bool>(main->hide());
  std::lock_guard lock(log.m);
  if (!app.is_main_thread()) log.all_on_main = false;
  log.events.push_back(std::move(name));
  if (e.kind == shell::RunEventKind::Exit) log.hide_during_exit = hidden;
}
inline void reset_run_event_log() {
  auto& log = run_event_log();
  std::lock_guard lock(log.m);
  log.events.clear();
  log.all_on_main = true;
  log.hide_during_exit = false;
}
inline constexpr int kExitFromAWorker = 7;
inline void exit_from_a_worker(shell::ShellHandle app) {
  std::thread([app] { app->exit(kExitFromAWorker); }).join();
}
inline void expect_run_events_of_an_exit() {
  auto& log = run_event_log();
  std::lock_guard lock(log.m);
  EXPECT_EQ(log.events, (std::vector<std::string>{"ready", "exit-requested", "exit"}));
  EXPECT_TRUE(log.all_on_main);
  EXPECT_TRUE(log.hide_during_exit);
}

// ---- the core's operations ---------------------------------------------------------

// A hidden window the cases may do anything with: no developer tools, and a
// fixed size.
inline shell::WindowSettings spare_window(std::string label) {
  shell::WindowSettings s;
  s.label = std::move(label);
  s.url = "about:blank";
  s.size = {300, 200};
  s.visible = false;
  s.focused = false;
  s.devtools = false;
  s.resizable = false;
  return s;
}

struct RefusalCase {
  const char* name;
  std::function<Status(shell::ShellWindow)> call;
  std::string expected;
};

// What no window may be asked: refused with one text on every backend,
// from any thread, before it reaches the window.
inline std::vector<RefusalCase> refusal_cases(const std::string& label) {
  return {
      {"zero width", [](shell::ShellWindow w) { return w.set_size({0, 100}); }, std::string(shell::kInvalidSizeError)},
      {"negative height", [](shell::ShellWindow w) { return w.set_size({100, -1}); }, std::string(shell::kInvalidSizeError)},
      {"zero physical height", [](shell::ShellWindow w) { return w.set_physical_size({100, 0}); },
       std::string(shell::kInvalidSizeError)},
      {"opacity above 1", [](shell::ShellWindow w) { return w.set_opacity(1.5); }, std::string(shell::kOpacityRangeError)},
      {"opacity below 0", [](shell::ShellWindow w) { return w.set_opacity(-0.1); }, std::string(shell::kOpacityRangeError)},
      {"opacity NaN", [](shell::ShellWindow w) { return w.set_opacity(std::nan("")); }, std::string(shell::kOpacityRangeError)},
      {"relative URL", [](shell::ShellWindow w) { return w.navigate("not a url"); }, shell::invalid_url_error("not a url")},
      {"devtools off", [](shell::ShellWindow w) { return w.open_devtools(); }, shell::devtools_off_error(label)},
      {"devtools toggled off", [](shell::ShellWindow w) { return w.toggle_devtools(); }, shell::devtools_off_error(label)},
      // As the window manager is told: a window the user cannot resize
      // cannot be maximized either.
      {"maximize a fixed size", [](shell::ShellWindow w) { return w.toggle_maximize(); },
       shell::cannot_maximize_error(label)},
  };
}

// Centring puts the window's outer rectangle in the middle of the work area
// of the monitor it is on. On the main thread, where a request's answer
// reaches the caller.
inline void expect_centred(shell::ShellHandle app, shell::ShellWindow window) {
  ASSERT_TRUE(on_main(app, [&] { return window.center(); }));
  auto monitor = window.current_monitor();
  auto size = window.outer_size();
  auto position = window.outer_position();
  ASSERT_TRUE(monitor && *monitor && size && position);
  const shell::Rect& area = (*monitor)->work_area;
  EXPECT_EQ(position->x, area.position.x + (static_cast<std::int64_t>(area.size.width) - size->width) / 2);
  EXPECT_EQ(position->y, area.position.y + (static_cast<std::int64_t>(area.size.height) - size->height) / 2);
}

// With every monitor switched off there is no middle to centre on: the
// window stays where it was and the caller hears why. Only a backend that
// can switch its monitors off runs this; GDK on X11 keeps one monitor the
// size of the screen when the X server reports none.
inline void expect_no_centre_without_a_monitor(shell::ShellHandle app, shell::ShellWindow window) {
  ASSERT_TRUE(app->monitors().empty());
  auto before = window.outer_position();
  ASSERT_TRUE(before) << before.error();
  auto centred = on_main(app, [&] { return window.center(); });
  ASSERT_FALSE(centred);
  EXPECT_EQ(centred.error(), shell::kNoMonitorError);
  auto after = window.outer_position();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(std::pair(after->x, after->y), std::pair(before->x, before->y));
}

// The core's rules where the backends once disagreed, on one running
// application. Called on a worker thread.
inline void expect_core_rules(shell::ShellHandle app) {
  const std::string label = "rules-spare";
  auto created = app->create_window(spare_window(label));
  ASSERT_TRUE(created) << created.error();
  shell::ShellWindow spare = *created;

  // The window checks, from a worker and from the main thread alike.
  for (const auto& c : refusal_cases(label)) {
    SCOPED_TRACE(c.name);
    auto from_worker = c.call(spare);
    ASSERT_FALSE(from_worker);
    EXPECT_EQ(from_worker.error(), c.expected);
    auto from_main = on_main(app, [&] { return c.call(spare); });
    ASSERT_FALSE(from_main);
    EXPECT_EQ(from_main.error(), c.expected);
  }
  EXPECT_TRUE(spare.set_opacity(0.0));
  EXPECT_TRUE(spare.set_opacity(1.0));

  // An event for a window that does not exist is refused; one for a window
  // that does is sent.
  auto missing = app.send_window_event("no-such-window", "hello");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), shell::kWindowGoneError);
  EXPECT_TRUE(app.send_window_event(label, "hello", "1"));

  // Focusing a hidden window shows it, as a window manager presents it.
  ASSERT_EQ(spare.is_visible(), Result<bool>(false));
  ASSERT_TRUE(spare.set_focus());
  EXPECT_EQ(spare.is_visible(), Result<bool>(true));

  // The predefined hide item hides every window.
  auto* core = dynamic_cast<shell::CoreBase*>(app.core().get());
  ASSERT_NE(core, nullptr);
  on_main(app, [&] { core->activate_menu_item("predefined:hide"); });
  EXPECT_EQ(spare.is_visible(), Result<bool>(false));

  // A window the user cannot resize cannot be maximized either.
  auto traits = spare.traits();
  ASSERT_TRUE(traits) << traits.error();
  EXPECT_FALSE(traits->resizable);
  EXPECT_FALSE(traits->maximizable);

  expect_centred(app, spare);

  // What the page's services do to a window they name by label finds it or
  // says which label found none.
  auto services = app.state().try_get<shell::PluginBackend>();
  ASSERT_TRUE(services);
  auto unknown = on_main(app, [&] { return services->set_window_menu("no-such-window", {}, {}); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), shell::window_not_found("no-such-window"));

  // A window that has gone answers for nothing.
  ASSERT_TRUE(spare.close());
  auto gone = spare.traits();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), shell::kWindowGoneError);
}

// What a second start did, in order (any thread).
inline StepLog& second_start_log() {
  static StepLog log;
  return log;
}

// The program's second-start handler for expect_second_start_order.
inline void note_second_start(shell::ShellHandle app, std::vector<std::string>, std::string cwd, shell::ActionProof) {
  second_start_log().add(app.is_main_thread() ? "reopen on the main thread" : "reopen " + cwd);
}

// A second start: the program's reopen runs on a worker thread before the
// start's links reach the listeners, and both before the start is done.
inline void expect_second_start_order(shell::ShellHandle app) {
  auto* core = dynamic_cast<shell::CoreBase*>(app.core().get());
  ASSERT_NE(core, nullptr);
  (void)second_start_log().take();
  core->on_deep_link([](std::string payload) { second_start_log().add("links " + payload); });
  std::promise<void> done;
  auto finished = done.get_future();
  core->second_instance({"/usr/bin/selka", "selka://auth?code=7"}, "/tmp", {}, [&done] { done.set_value(); });
  ASSERT_EQ(finished.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(second_start_log().take(), (std::vector<std::string>{"reopen /tmp", R"(links ["selka://auth?code=7"])"}));
}

// The exit status of two requests is the last one's. Both are made in one
// turn of the main loop: from another thread the loop may end between them,
// and a request after the end has nothing left to change.
inline constexpr int kFirstExitCode = 3;
inline constexpr int kLastExitCode = 5;
inline void request_two_exits(shell::ShellHandle app) {
  auto posted = app.run_on_main([app] {
    app->exit(kFirstExitCode);
    app->exit(kLastExitCode);
  });
  ASSERT_TRUE(posted) << posted.error();
}

// Closing the only window ends the application with status 0: nothing is
// left to show it.
inline void close_the_only_window(shell::ShellHandle app) {
  const auto labels = app->window_labels();
  ASSERT_EQ(labels.size(), 1u);
  auto window = app.get_window(labels.front());
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->close());
}

// ---- the run's order ---------------------------------------------------------------

// A run from its start to its end, as the case program notes it: the
// start-up, the run events, a window's close, and work other threads queue
// for the main thread. The run is one sequence on every backend: what was
// queued while the application was built runs first, then setup and Ready;
// once the exit begins on the main thread (at once there, in its turn from
// another thread) the program hears ExitRequested, and the loop takes no
// more work: what is still queued never runs, and a later post is refused;
// then Exit, after which the windows go without events. A window's close
// runs when it is asked on the main thread, and in its turn from another:
// the program hears the request and, unless it keeps the window, its end.
inline StepLog& run_order_log() {
  static StepLog log;
  return log;
}

// A window the program lets close, and one it keeps.
inline constexpr const char* kClosingWindow = "closing";
inline constexpr const char* kKeptWindow = "kept";

// Work queued for the main thread by another thread; noted when it runs.
inline void queue_from_a_worker(shell::ShellHandle app, std::string step) {
  std::thread([app, step = std::move(step)] {
    (void)app.run_on_main([step] { run_order_log().add(step); });
  }).join();
}

// Makes the window, closes it on the main thread and notes what is left of
// it; then ends the run.
inline void close_on_the_main_thread(shell::ShellHandle app, const char* label) {
  auto window = app->create_window(spare_window(label));
  ASSERT_TRUE(window) << window.error();
  (void)app.run_on_main([app, label, window = *window] {
    (void)window.close();
    run_order_log().add(std::string("close() returned, the window is ") + (app.get_window(label) ? "there" : "gone"));
  });
  app->exit(0);
}

struct RunOrderCase {
  const char* name;
  // Main thread, in setup, after the case program noted it.
  std::function<void(shell::ShellHandle)> during_setup;
  // A worker, once the application runs; it ends the run.
  std::function<void(shell::ShellHandle)> act;
  int status;
  // What happens after Ready, up to the Exit event.
  std::vector<std::string> after_ready;
};

inline constexpr int kRunOrderExitCode = 4;

inline const std::vector<RunOrderCase>& run_order_cases() {
  static const std::vector<RunOrderCase> cases = {
      {"exit on the main thread", {},
       [](shell::ShellHandle app) {
         (void)app.run_on_main([app] {
           queue_from_a_worker(app, "queued before the exit");
           app->exit(kRunOrderExitCode);
           run_order_log().add("exit() returned");
           queue_from_a_worker(app, "queued after the exit");
         });
       },
       kRunOrderExitCode, {"exit-requested", "exit() returned"}},
      {"exit from a worker", {},
       [](shell::ShellHandle app) {
         (void)app.run_on_main([] { run_order_log().add("queued before the exit"); });
         app->exit(kRunOrderExitCode);
         (void)app.run_on_main([] { run_order_log().add("queued after the exit"); });
       },
       kRunOrderExitCode, {"queued before the exit", "exit-requested"}},
      {"exit during the start-up",
       [](shell::ShellHandle app) { app->exit(kRunOrderExitCode); }, {}, kRunOrderExitCode, {"exit-requested"}},
      {"close from a worker", {},
       [](shell::ShellHandle app) {
         auto window = app->create_window(spare_window(kClosingWindow));
         ASSERT_TRUE(window) << window.error();
         ASSERT_TRUE(window->close());
         (void)app.run_on_main([] { run_order_log().add("queued after close()"); });
         app->exit(0);
       },
       0, {"close-requested closing", "destroyed closing", "queued after close()", "exit-requested"}},
      {"close on the main thread", {}, [](shell::ShellHandle app) { close_on_the_main_thread(app, kClosingWindow); }, 0,
       {"close-requested closing", "destroyed closing", "close() returned, the window is gone", "exit-requested"}},
      {"a close the program refuses", {}, [](shell::ShellHandle app) { close_on_the_main_thread(app, kKeptWindow); }, 0,
       {"close-requested kept", "close() returned, the window is there", "exit-requested"}},
  };
  return cases;
}

// The case program around `def`: it notes its start-up, its run events and
// the close of the cases' windows, and keeps kKeptWindow.
inline shell::AppDefinition with_run_order_hooks(shell::AppDefinition def, const RunOrderCase& c) {
  (void)run_order_log().take();
  def.build_menu = [inner = def.build_menu](shell::ShellHandle app, shell::Menu menu) -> Result<shell::Menu> {
    queue_from_a_worker(app, "queued while built");
    return inner ? inner(app, std::move(menu)) : menu;
  };
  def.setup = [inner = def.setup, during = c.during_setup](shell::ShellHandle app) {
    if (inner) inner(app);
    run_order_log().add("setup");
    if (during) during(app);
  };
  def.on_run_event = [](shell::ShellHandle app, const shell::RunEvent& e) {
    switch (e.kind) {
      case shell::RunEventKind::Ready: run_order_log().add("ready"); break;
      case shell::RunEventKind::ExitRequested: run_order_log().add("exit-requested"); break;
      case shell::RunEventKind::Exit: {
        // Nothing another thread posts now can run any more.
        std::thread([app] {
          auto posted = app.run_on_main([] { run_order_log().add("ran a post made during the exit"); });
          run_order_log().add(posted ? "a post during the exit was taken" : "a post during the exit: " + posted.error());
        }).join();
        run_order_log().add("exit");
        break;
      }
      default: break;
    }
  };
  def.on_window_event = [](shell::ShellHandle, shell::ShellWindow w, const shell::WindowEvent& e) {
    if (w.label() != kClosingWindow && w.label() != kKeptWindow) return;
    if (e.kind == shell::WindowEventKind::CloseRequested) {
      run_order_log().add("close-requested " + w.label());
      if (w.label() == kKeptWindow) e.prevent_close->store(true);
    } else if (e.kind == shell::WindowEventKind::Destroyed) {
      run_order_log().add("destroyed " + w.label());
    }
  };
  return def;
}

// After the run: its status, what happened in order, and no window left.
inline void expect_run_order(const RunOrderCase& c, const Result<int>& status, shell::ShellHandle app) {
  SCOPED_TRACE(c.name);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, c.status);
  std::vector<std::string> expected = {"queued while built", "setup", "ready"};
  expected.insert(expected.end(), c.after_ready.begin(), c.after_ready.end());
  expected.push_back("a post during the exit: " + std::string(shell::kLoopEndedError));
  expected.push_back("exit");
  EXPECT_EQ(run_order_log().take(), expected);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{});
}

}  // namespace selka::shell_rules
