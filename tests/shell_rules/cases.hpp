// The shell's shared rules as tables of cases, run against both backends:
// headless in tests/unit/shell/rules_test.cpp, GTK under a virtual X server
// in tests/gui/shell_rules_gui_tests.cpp. A case and its expected text are
// written once here, so the two backends cannot drift apart unnoticed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page_call.hpp"
#include "shell/shell.hpp"

namespace selka::shell_rules {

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

// ---- threading -------------------------------------------------------------------

// Waits in these cases are for the main thread; the limit only keeps a broken
// build from hanging and is never what a case measures.
inline constexpr auto kPatience = std::chrono::seconds(60);

// Requests and closures from two workers run in each worker's posting order,
// and a closure sees every request its worker posted before it.
inline void expect_worker_requests_in_order(shell::ShellHandle app, shell::ShellWindow window) {
  std::vector<std::string> seen;  // main thread only
  std::vector<std::string> titles_seen;
  auto poster = [&](char name) {
    for (int i = 0; i < 200; ++i) {
      const std::string tag = std::string(1, name) + std::to_string(i);
      ASSERT_TRUE(window.set_title(tag));
      ASSERT_TRUE(app.run_on_main([&seen, &titles_seen, window, tag] {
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
  gate.set_value();
  ASSERT_EQ(query.wait_for(kPatience), std::future_status::ready);
  auto title = query.get();
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "queued request");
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

}  // namespace selka::shell_rules
