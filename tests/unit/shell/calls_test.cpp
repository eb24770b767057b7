// The harness-side page call of the headless backend: a call names the
// window it comes from. The rules of a page call are the shared table's
// (tests/shell_rules/cases.hpp), run on both backends.
#include "test_app.hpp"

namespace selka::backends::headless::testing {
namespace {

// A small program whose one command answers at once.
shell::AppDefinition commands_definition() {
  auto def = minimal_definition();
  def.dispatch_command = [](shell::CommandCall call) {
    if (call.command != "echo") return false;
    call.reply.resolve_json("{}");
    return true;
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
