// Decoding and answering page calls: the texts of every refusal, the order in
// which parameters are read, and where each mode runs.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/index.hpp"
#include "commands_support.hpp"
#include "support/patience.hpp"

namespace selka::commands {

// Record that the "record_arg" row takes as one argument; how it is read from JSON comes from the
// RecordSpec specialization below, not from the struct.
struct TestPayload {
  std::string session_id;
  std::string action;
};

}  // namespace selka::commands

// Describes the record to the JSON reader by its name and fields. The DecodingTable cases show the
// effect: the alias sessionId is accepted, giving both session_id and sessionId is refused as a
// duplicate field, a missing action is refused, and a repeated action key keeps its last value.
template <>
struct selka::json::RecordSpec<selka::commands::TestPayload> {
  static constexpr std::string_view name = "TestPayload";
  // Built once in a function-local static, so every decode reads the same field list.
  static const std::vector<Field<selka::commands::TestPayload>>& fields() {
    static const std::vector<Field<selka::commands::TestPayload>> f{
        field("session_id", &selka::commands::TestPayload::session_id, {"sessionId"}),
        field("action", &selka::commands::TestPayload::action)};
    return f;
  }
};

namespace selka::commands {
namespace {

using test::json_text;
using test::make_call;
using test::Outcome;
using test::Pending;

// Opened by the test once dispatch has returned.
std::shared_future<void> g_gate;

// Test-only rows covering each parameter type of the published tables.
const CommandIndex& test_index() {
  // Rows are built once, on first use, and shared by every test here. CommandIndex refuses
  // duplicate, empty or dotted names when it is built, so a row added here needs a new, plain,
  // unique name.
  static const CommandIndex index([] {
    std::vector<CommandDescriptor> rows;
    // The Arg names are the page's keys and are read in the declared order, so only the first bad
    // argument is reported. The lambda's parameter names play no part: the key fileName reaches
    // the body as name.
    rows.push_back(make_command(
        "three_args", Mode::Sync,
        [](std::string name, bool force, std::uint16_t port) {
          // The port is a u16, so the body only ever sees 0 to 65535; 70000, -1 and 8080.5 are
          // refused before it runs, and 65535 passes.
          return json::Value{{"name", name}, {"force", force}, {"port", port}};
        },
        Arg<std::string>{"fileName"}, Arg<bool>{"force"}, Arg<std::uint16_t>{"port"}));
    // An absent key, a null, or arguments that are not an object all reach the body as an empty
    // optional, which answers "default". Only a present value of the wrong type, such as 7, is
    // refused.
    rows.push_back(make_command(
        "optional_arg", Mode::Sync,
        [](std::optional<std::string> device) { return device ? json::Value(*device) : json::Value("default"); },
        Arg<std::optional<std::string>>{"deviceName"}));
    // A json::Value argument takes any JSON, including null, but its key must still be present.
    // The u64 accepts 18446744073709551615 and refuses both -1 and 1.5.
    rows.push_back(make_command(
        "any_and_u64", Mode::Sync,
        [](std::uint64_t id, json::Value result, bool is_error) {
          return json::Value{{"id", id}, {"result", result}, {"isError", is_error}};
        },
        Arg<std::uint64_t>{"id"}, Arg<json::Value>{"result"}, Arg<bool>{"isError"}));
    // Answers with the element count, so ["1","2"] gives 2. Every element must be a string: a bare
    // string or a number in the list is refused.
    rows.push_back(make_command(
        "text_list", Mode::Sync, [](std::vector<std::string> numbers) { return numbers.size(); },
        Arg<std::vector<std::string>>{"numbers"}));
    rows.push_back(make_command(
        "record_arg", Mode::Sync, [](TestPayload p) { return p.session_id + "/" + p.action; },
        Arg<TestPayload>{"payload"}));
    // Reads no arguments, so any args text is accepted, even a JSON string or a byte body.
    rows.push_back(make_command("no_arguments", Mode::Sync, [] { return std::string("ran"); }));
    // The body's own error text becomes the rejection as a JSON string, without the "invalid args"
    // wrapping that decoding failures get.
    rows.push_back(make_command(
        "failing_body", Mode::Sync,
        []() -> Status { return std::unexpected("the body's own text: 42"); }));
    // Async row used to check that the body runs after dispatch has returned, on another thread.
    rows.push_back(make_command(
        "async_args", Mode::Async,
        [](std::string job) -> Result<std::string> {
          // g_gate is opened only after dispatch returns. If the body ran inside dispatch, it
          // would wait out kPatience and answer with this text, and the expected answer would not
          // match.
          if (g_gate.wait_for(selka::testing::kPatience) != std::future_status::ready)
            return std::unexpected("the body ran before dispatch returned");
          if (job == "fail") return std::unexpected("job failed");
          return job;
        },
        Arg<std::string>{"jobId"}));
    return rows;
  }());
  return index;
}

// Meant only for Sync rows: the zero wait checks that the answer was already given by the time
// dispatch returned.
Outcome run_sync(const std::string& command, const std::string& args_json) {
  Pending p = make_call(command, args_json);
  EXPECT_TRUE(test_index().dispatch(std::move(p.call)));
  EXPECT_EQ(p.future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << command << " " << args_json;
  return p.future.get();
}

// Builds the text of a decoding refusal. For example, ("port", "three_args", "invalid value:
// integer `70000`, expected u16") gives the JSON string "invalid args `port` for command
// `three_args`: invalid value: integer `70000`, expected u16".
std::string wrapped(std::string_view key, std::string_view command, std::string_view cause) {
  return json_text("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
                   std::string(cause));
}

// Every case goes through run_sync, so only Sync rows can be listed here.
TEST(Dispatch, DecodingTable) {
  struct Case {
    std::string command, args;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"three_args", R"({"fileName":"a.txt","force":true,"port":80})", true,
       R"({"name":"a.txt","force":true,"port":80})"},
      {"three_args", R"({})", false,
       wrapped("fileName", "three_args", "command three_args missing required key fileName")},
      // Only the first bad argument is reported, in declared order.
      {"three_args", R"({"fileName":5,"force":"x"})", false,
       wrapped("fileName", "three_args", "invalid type: integer `5`, expected a string")},
      {"three_args", R"({"fileName":"a","force":null,"port":1})", false,
       wrapped("force", "three_args", "invalid type: null, expected a boolean")},
      {"three_args", R"({"fileName":"a","force":true,"port":70000})", false,
       wrapped("port", "three_args", "invalid value: integer `70000`, expected u16")},
      {"three_args", R"({"fileName":"a","force":true,"port":-1})", false,
       wrapped("port", "three_args", "invalid value: integer `-1`, expected u16")},
      {"three_args", R"({"fileName":"a","force":true,"port":8080.5})", false,
       wrapped("port", "three_args", "invalid type: floating point `8080.5`, expected u16")},
      {"three_args", R"({"fileName":"a","force":true,"port":65535,"extra":[1]})", true,
       R"({"name":"a","force":true,"port":65535})"},
      // Keys are exact: another case does not count.
      {"three_args", R"({"FileName":"a","force":true,"port":1})", false,
       wrapped("fileName", "three_args", "command three_args missing required key fileName")},
      // A repeated key holds its last value, as in any JSON object.
      {"three_args", R"({"fileName":"a","fileName":"b","force":false,"port":2})", true,
       R"({"name":"b","force":false,"port":2})"},
      // Arguments that are not an object: every key counts as absent.
      {"three_args", R"([1,2,3])", false,
       wrapped("fileName", "three_args", "command three_args missing required key fileName")},
      {"three_args", R"("text")", false,
       wrapped("fileName", "three_args", "command three_args missing required key fileName")},
      {"optional_arg", R"({})", true, R"("default")"},
      {"optional_arg", R"({"deviceName":null})", true, R"("default")"},
      {"optional_arg", R"({"deviceName":"USB"})", true, R"("USB")"},
      {"optional_arg", R"([])", true, R"("default")"},
      {"optional_arg", R"({"deviceName":7})", false,
       wrapped("deviceName", "optional_arg", "invalid type: integer `7`, expected a string")},
      {"no_arguments", R"("anything")", true, R"("ran")"},
      {"any_and_u64", R"({"id":18446744073709551615,"result":null,"isError":false})", true,
       R"({"id":18446744073709551615,"result":null,"isError":false})"},
      {"any_and_u64", R"({"id":1,"isError":false})", false,
       wrapped("result", "any_and_u64", "command any_and_u64 missing required key result")},
      {"any_and_u64", R"({"id":-1,"result":1,"isError":false})", false,
       wrapped("id", "any_and_u64", "invalid value: integer `-1`, expected u64")},
      {"any_and_u64", R"({"id":1.5,"result":1,"isError":false})", false,
       wrapped("id", "any_and_u64", "invalid type: floating point `1.5`, expected u64")},
      {"text_list", R"({"numbers":["1","2"]})", true, "2"},
      {"text_list", R"({"numbers":"1"})", false,
       wrapped("numbers", "text_list", "invalid type: string \"1\", expected a sequence")},
      {"text_list", R"({"numbers":["1",2]})", false,
       wrapped("numbers", "text_list", "invalid type: integer `2`, expected a string")},
      {"record_arg", R"({"payload":{"sessionId":"s","action":"join"}})", true, R"("s/join")"},
      {"record_arg", R"({"payload":{"session_id":"s"}})", false,
       wrapped("payload", "record_arg", "missing field `action`")},
      {"record_arg", R"({"payload":{"session_id":"s","sessionId":"t","action":"x"}})", false,
       wrapped("payload", "record_arg", "duplicate field `session_id`")},
      {"record_arg", R"({"payload":{"action":"x","action":"y","session_id":"s"}})", true, R"("s/y")"},
      {"failing_body", R"({})", false, json_text("the body's own text: 42")},
  };
  for (const Case& c : cases) {
    auto [ok, answer] = run_sync(c.command, c.args);
    EXPECT_EQ(ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer, c.answer) << c.command << " " << c.args;
  }
}

// A byte body has no keys, so any row that reads an argument is refused, even when that argument
// is optional. The refusal names the first declared key. A row that reads nothing still runs.
TEST(Dispatch, ByteBodyRefusesEveryPageArgumentButNotTheirAbsence) {
  for (const char* command : {"three_args", "optional_arg"}) {
    Pending p = make_call(command, std::nullopt, std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_TRUE(test_index().dispatch(std::move(p.call)));
    auto [ok, answer] = p.future.get();
    EXPECT_FALSE(ok);
    // The first declared key of each row is the one the refusal names.
    std::string key = std::string(command) == "three_args" ? "fileName" : "deviceName";
    EXPECT_EQ(answer, wrapped(key, command,
                              "command " + std::string(command) + " expected a value for key " + key +
                                  " but the IPC call used a bytes payload"));
  }
  Pending p = make_call("no_arguments", std::nullopt, std::vector<std::uint8_t>{1});
  ASSERT_TRUE(test_index().dispatch(std::move(p.call)));
  EXPECT_EQ(p.future.get(), (Outcome{true, R"("ran")"}));
}

// dispatch returns false for a name that is not in the index and never calls the reply, so the
// future is still pending. The match is exact: case and a trailing space both count.
TEST(Dispatch, UnknownNamesAreLeftToTheShellUnanswered) {
  for (const char* name : {"hide_menubar_popover", "Three_args", "three_args ", "x"}) {
    Pending p = make_call(name, "{}");
    EXPECT_FALSE(test_index().dispatch(std::move(p.call))) << name;
    EXPECT_EQ(p.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << name;
  }
}

TEST(Dispatch, AsynchronousCommandsDecodeAndAnswerFromATask) {
  // The decoding failure in the third case is also answered from the task, not inside dispatch.
  for (auto [args, ok, answer] : std::vector<std::tuple<std::string, bool, std::string>>{
           {R"({"jobId":"j1"})", true, R"("j1")"},
           {R"({"jobId":"fail"})", false, json_text("job failed")},
           {R"({})", false, wrapped("jobId", "async_args", "command async_args missing required key jobId")}}) {
    // A promise can be set only once, so each case gets a fresh gate, replaced before its
    // dispatch.
    std::promise<void> open;
    g_gate = open.get_future().share();
    Pending p = make_call("async_args", args);
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    p.call.reply = shell::Reply([inner = p.promise, answered_on](bool ok_, std::string payload) {
      answered_on->set_value(std::this_thread::get_id());
      inner->set_value({ok_, std::move(payload)});
    });
    ASSERT_TRUE(test_index().dispatch(std::move(p.call)));
    open.set_value();  // the body waits for this: it cannot have run inside dispatch
    EXPECT_EQ(p.future.get(), (Outcome{ok, answer})) << args;
    // The thread that answered differs from the test's thread, which shows the reply came from a
    // runtime task.
    EXPECT_NE(answered_on->get_future().get(), std::this_thread::get_id()) << args;
  }
}

// answered_on is captured by reference and read right after dispatch. That only works because a
// Sync row replies before dispatch returns.
TEST(Dispatch, SynchronousCommandsAnswerOnTheCallingThread) {
  std::thread::id answered_on;
  Pending p = make_call("no_arguments", "{}");
  auto inner = p.promise;
  p.call.reply = shell::Reply([&answered_on, inner](bool ok, std::string payload) {
    answered_on = std::this_thread::get_id();
    inner->set_value({ok, std::move(payload)});
  });
  ASSERT_TRUE(test_index().dispatch(std::move(p.call)));
  // Equal ids mean the reply ran inside dispatch on this very thread.
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace selka::commands
