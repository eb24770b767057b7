// Page calls: the permission check first, then dispatch on the main thread;
// the harness-side call returns once the reply is answered, however late.
#include <thread>

#include "runtime/runtime.hpp"
#include "test_app.hpp"

namespace selka::backends::headless::testing {
namespace {

// A small program: "echo" answers its arguments at once, "later" answers
// from a worker after the main thread did some work for it, "silent" drops
// the call without an answer.
shell::AppDefinition commands_definition() {
  auto def = minimal_definition();
  def.check_command = [](const shell::CommandCall& call) -> std::optional<std::string> {
    if (call.origin != "https://selka.example") return "Command " + call.command + " not allowed by ACL";
    return std::nullopt;
  };
  def.dispatch_command = [](shell::CommandCall call) {
    if (call.command == "echo") {
      nlohmann::ordered_json answer = {{"window", call.window_label},
                                       {"webview", call.webview_label},
                                       {"on_main", call.handle().is_main_thread()},
                                       {"args", call.args ? *call.args : nullptr},
                                       {"bytes", call.bytes ? static_cast<int>(call.bytes->size()) : -1}};
      call.reply.resolve_json(answer.dump());
      return true;
    }
    if (call.command == "later") {
      runtime::spawn_async_task([call = std::move(call)]() mutable {
        std::promise<std::string> url;
        auto got = url.get_future();
        (void)call.handle().run_on_main([&] { url.set_value(*call.handle().get_window("main")->url()); });
        call.reply.resolve_json(nlohmann::json(got.get()).dump());
      });
      return true;
    }
    if (call.command == "silent") return true;
    return false;
  };
  return def;
}

CallRequest request(std::string command, std::optional<std::string> args = "{}") {
  CallRequest r;
  r.origin = "https://selka.example";
  r.command = std::move(command);
  r.args_json = std::move(args);
  return r;
}

TEST_F(ShellTest, ACallIsDispatchedOnTheMainThreadWithItsWindowAndArguments) {
  TestApp app;
  app.start(commands_definition());
  auto r = app.backend.call(request("echo", R"({"b":1,"a":[true,null]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->payload_json,
            R"({"window":"main","webview":"main","on_main":true,"args":{"b":1,"a":[true,null]},"bytes":-1})");
}

TEST_F(ShellTest, AByteBodyReachesTheCommandAsBytes) {
  TestApp app;
  app.start(commands_definition());
  auto req = request("echo", std::nullopt);
  req.bytes = std::vector<std::uint8_t>{1, 2, 3};
  auto r = app.backend.call(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r->payload_json).at("bytes"), 3);
  EXPECT_TRUE(nlohmann::json::parse(r->payload_json).at("args").is_null());
}

TEST_F(ShellTest, RefusalsAndUnknownNamesRejectTheCall) {
  struct Case {
    std::string origin, command, rejection;
  };
  const Case cases[] = {
      {"https://evil.example", "echo", R"("Command echo not allowed by ACL")"},
      {"https://selka.example", "hide_menubar_popover", R"("Command hide_menubar_popover not found")"},
      {"https://selka.example", "Echo", R"("Command Echo not found")"},
  };
  TestApp app;
  app.start(commands_definition());
  for (const auto& c : cases) {
    auto req = request(c.command);
    req.origin = c.origin;
    auto r = app.backend.call(req);
    ASSERT_TRUE(r) << c.command;
    EXPECT_FALSE(r->ok) << c.command;
    EXPECT_EQ(r->payload_json, c.rejection);
  }
}

TEST_F(ShellTest, AMillionDeepArgumentArrayIsRefusedAndTheShellGoesOn) {
  TestApp app;
  app.start(commands_definition());
  std::string deep(1'000'000, '[');
  deep += std::string(1'000'000, ']');
  auto r = app.backend.call(request("echo", deep));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->payload_json.find("recursion limit exceeded"), std::string::npos) << r->payload_json;
  auto next = app.backend.call(request("echo"));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ok);
}

TEST_F(ShellTest, AnAsynchronousAnswerIsAwaited) {
  TestApp app;
  app.start(commands_definition());
  auto r = app.backend.call(request("later"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->payload_json, R"("https://selka.example/index.html")");
}

TEST_F(ShellTest, ACallMadeOnTheMainThreadKeepsTheLoopGoingWhileItWaits) {
  TestApp app;
  app.start(commands_definition());
  std::promise<Result<CallOutcome>> outcome;
  auto got = outcome.get_future();
  // "later" needs the main thread while the caller, on the main thread, waits.
  ASSERT_TRUE(app.handle().run_on_main([&] { outcome.set_value(app.backend.call(request("later"))); }));
  auto r = got.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload_json, R"("https://selka.example/index.html")");
}

TEST_F(ShellTest, ACallDroppedWithoutAnAnswerIsRejectedForThePage) {
  TestApp app;
  app.start(commands_definition());
  auto r = app.backend.call(request("silent"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->payload_json, R"("the command ended without an answer")");
}

TEST_F(ShellTest, ACallFromAWindowThatDoesNotExistIsRejected) {
  TestApp app;
  app.start(commands_definition());
  auto req = request("echo");
  req.window = "call-popup";
  auto r = app.backend.call(req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->payload_json, R"("window not found")");
}

}  // namespace
}  // namespace selka::backends::headless::testing
