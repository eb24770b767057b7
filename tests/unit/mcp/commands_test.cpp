/*
 * Exercises the bridge's page commands by finding each descriptor by name and invoking it with a
 * call shaped as if it came from main's page, then checking the reply, the saved mcp.json and the
 * bridge state. The fixture's call helper turns JSON text into the call's arguments. answered also
 * requires a successful reply to equal both status_of and a fresh mcp_status call, so every
 * setting command is shown to return the current status. TakenPort keeps a loopback port occupied,
 * so enabling can be made to fail there or, once closed, to find a free port. Tests place Running
 * records and pending senders straight into state() to see whether a command stops a server or
 * drops waiting calls.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mcp/commands.hpp"
#include "mcp/state.hpp"
#include "mcp/status.hpp"
#include "mcp_test_support.hpp"

namespace selka::mcp {
namespace {

using testing::BridgeTest;
namespace fs = std::filesystem;

// Page calls through the bridge's command descriptors: arguments decoded by
// the registry in declared order, then the body.
class Commands : public BridgeTest {
 protected:
  // Searches commands_ linearly and invokes the first descriptor with that name. The call carries
  // window and webview label "main", main's origin, the fixture handle's core, and the parsed
  // arguments shared as a const value. An unknown name records a test failure and returns fail("no
  // command").
  Result<json::Value> call(std::string_view name, std::string_view args_json) {
    for (const auto& d : commands_) {
      if (d.name != name) continue;
      shell::CommandCall c;
      c.command = std::string(name);
      auto args = json::parse(args_json);
      EXPECT_TRUE(args) << args_json;
      c.args = std::make_shared<const json::Value>(std::move(*args));
      c.window_label = "main";
      c.webview_label = "main";
      c.origin = "https://selka.example";
      c.app = handle_.core();
      return d.invoke(c);
    }
    ADD_FAILURE() << "no command " << name;
    return fail("no command");
  }
  // The answer must be what mcp_status says right after.
  McpStatus answered(std::string_view name, std::string_view args_json) {
    // A refusal records a failure and yields a default McpStatus. Otherwise the compact reply must
    // match write_status(status_of(...)) and a second mcp_status call made through call. It is
    // then decoded into McpStatus for field-by-field checks.
    auto r = call(name, args_json);
    EXPECT_TRUE(r) << name << " " << args_json << ": " << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_EQ(json::write_compact(*r), write_status(status_of(handle_)));
    EXPECT_EQ(json::write_compact(*r), json::write_compact(*call("mcp_status", "{}")));
    return *json::read_record<McpStatus>(*r);
  }
  // Writes exact file text as the stored mcp.json before a command reads it.
  void preset(const std::string& text) { write_file(text); }
  // A running record with nothing behind it: shows whether a command stopped it.
  runtime::OneshotReceiver<ShutdownSignal> pretend_running() {
    // Only the sender goes into state().running; the receiver is returned. A later try_take that
    // yields nothing means no shutdown signal was delivered through that record.
    auto [tx, rx] = runtime::oneshot<ShutdownSignal>();
    state().running.lock()->emplace(Running{std::move(tx)});
    return std::move(rx);
  }

  // Taken once per fixture from commands(). call and the descriptor test both walk this vector, so
  // its order is the order DescriptorsInTheirOrderAllAsynchronous checks.
  std::vector<commands::CommandDescriptor> commands_ = commands();
};

// A loopback TCP socket bound to a port the system picked; listening, so
// the port is taken until close().
class TakenPort {
 public:
  // The value-initialized address leaves sin_port at zero, so bind lets the system choose a free
  // loopback port. getsockname reads that port back, and ntohs converts it from network byte
  // order. listen keeps the port occupied, so a server bind on it fails until close().
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { close(); }
  void close() {
    // Resets fd_ to -1 after closing, so an explicit close() followed by the destructor closes the
    // socket only once.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One refused call: command name, JSON argument text, and the exact error text expected back.
struct Refusal {
  const char* command;
  const char* args;
  const char* error;
};

// Every descriptor must be Async. Its params are flattened to key:type joined by commas, with "?"
// marking an optional one. The leading ":handle" is a parameter with an empty key and type handle.
// Example: mcp_set_tool_consent gives ":handle,tool:text,mode:text?", so only its mode may be left
// out.
TEST_F(Commands, DescriptorsInTheirOrderAllAsynchronous) {
  std::vector<std::string> names, params;
  for (const auto& d : commands_) {
    names.emplace_back(d.name);
    EXPECT_EQ(d.mode, commands::Mode::Async) << d.name;
    std::string p;
    for (const auto& info : d.params) p += (p.empty() ? "" : ",") + info.key + ":" + info.type + (info.optional ? "?" : "");
    params.push_back(p);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mcp_status", "mcp_set_enabled", "mcp_set_port", "mcp_regenerate_token",
                                             "mcp_set_consent", "mcp_set_tool_consent", "mcp_set_destination_policy",
                                             "mcp_response"}));
  EXPECT_EQ(params, (std::vector<std::string>{":handle", ":handle,isEnabled:bool", ":handle,port:u16", ":handle",
                                              ":handle,group:text,mode:text", ":handle,tool:text,mode:text?",
                                              ":handle,mode:text,numbers:list<text>",
                                              ":handle,id:u64,result:any,isError:bool"}));
}

// Each refusal in the order the bodies test them; none may write mcp.json.
TEST_F(Commands, RefusalsComeInTheirOrderAndWriteNothing) {
  // The order inside each case shows which check runs first. Group "bogus" with mode "never"
  // reports the mode, so the mode is checked before the group. For tool consent the tool is
  // checked first, and a read tool is refused whatever its mode, even null or missing. Errors
  // prefixed "invalid args" come from decoding before the body runs: {"group":1,"mode":"zzz"}
  // reports group's type, not the mode. Ports 1023 and 0 pass u16 decoding and are refused by the
  // body, while 65536, -1 and 8080.5 fail decoding.
  const std::vector<Refusal> cases = {
      {"mcp_set_consent", R"({"group":"bogus","mode":"never"})", "unknown consent mode: never"},
      {"mcp_set_consent", R"({"group":"read","mode":"auto"})", "unknown consent group: read"},
      {"mcp_set_consent", R"({"group":"Calling","mode":"auto"})", "unknown consent group: Calling"},
      {"mcp_set_consent", R"({"group":"calling","mode":"AUTO"})", "unknown consent mode: AUTO"},
      {"mcp_set_consent", R"({"group":"calling","mode":" ask"})", "unknown consent mode:  ask"},
      {"mcp_set_consent", R"({"mode":"ask"})",
       "invalid args `group` for command `mcp_set_consent`: command mcp_set_consent missing required key group"},
      {"mcp_set_consent", R"({"group":1,"mode":"zzz"})",
       "invalid args `group` for command `mcp_set_consent`: invalid type: integer `1`, expected a string"},
      {"mcp_set_tool_consent", R"({"tool":"nope","mode":"bogus"})", "unknown tool: nope"},
      {"mcp_set_tool_consent", R"({"tool":"Place_call","mode":"auto"})", "unknown tool: Place_call"},
      {"mcp_set_tool_consent", R"({"tool":"get_my_status","mode":"bogus"})",
       "reads are always automatic and cannot be configured"},
      {"mcp_set_tool_consent", R"({"tool":"get_my_status"})", "reads are always automatic and cannot be configured"},
      {"mcp_set_tool_consent", R"({"tool":"get_my_status","mode":null})",
       "reads are always automatic and cannot be configured"},
      {"mcp_set_tool_consent", R"({"tool":"place_call","mode":"Ask"})", "unknown consent mode: Ask"},
      {"mcp_set_tool_consent", R"({"tool":"place_call","mode":5})",
       "invalid args `mode` for command `mcp_set_tool_consent`: invalid type: integer `5`, expected a string"},
      {"mcp_set_destination_policy", R"({"mode":"LIST","numbers":[]})", "unknown destination policy: LIST"},
      {"mcp_set_destination_policy", R"({"mode":"list"})",
       "invalid args `numbers` for command `mcp_set_destination_policy`: command mcp_set_destination_policy "
       "missing required key numbers"},
      {"mcp_set_destination_policy", R"({"mode":"list","numbers":[1]})",
       "invalid args `numbers` for command `mcp_set_destination_policy`: invalid type: integer `1`, expected a "
       "string"},
      {"mcp_set_port", R"({"port":1023})", "pick a port above 1023"},
      {"mcp_set_port", R"({"port":0})", "pick a port above 1023"},
      {"mcp_set_port", R"({"port":65536})",
       "invalid args `port` for command `mcp_set_port`: invalid value: integer `65536`, expected u16"},
      {"mcp_set_port", R"({"port":-1})",
       "invalid args `port` for command `mcp_set_port`: invalid value: integer `-1`, expected u16"},
      {"mcp_set_port", R"({"port":8080.5})",
       "invalid args `port` for command `mcp_set_port`: invalid type: floating point `8080.5`, expected u16"},
      {"mcp_set_enabled", R"({"isEnabled":"yes"})",
       "invalid args `isEnabled` for command `mcp_set_enabled`: invalid type: string \"yes\", expected a boolean"},
  };
  // The fixture starts with no file (PortRulesAndTheSamePortWritesNothing relies on this too), so
  // a file appearing after any refusal means a refused command still saved.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(file()));
  }
}

// Setting calling to auto drops the place_call override, a calling tool, while set_dnd,
// get_call_detail and the unknown not_a_tool stay. Setting records to ask then drops
// get_call_detail, so that tool belongs to records. Overrides outside the group, unknown names
// included, are never touched.
TEST_F(Commands, GroupModeReplacesOnlyThatGroupsOverrides) {
  preset(R"({"consent":{"presence":"ask","calling":"ask","overrides":)"
         R"({"place_call":"ask","set_dnd":"auto","not_a_tool":"auto","get_call_detail":"auto"}}})");
  McpStatus s = answered("mcp_set_consent", R"({"group":"calling","mode":"auto"})");
  EXPECT_EQ(s.consent.calling, "auto");
  EXPECT_EQ(s.consent.overrides,
            (std::map<std::string, std::string>{{"set_dnd", "auto"}, {"not_a_tool", "auto"}, {"get_call_detail", "auto"}}));
  s = answered("mcp_set_consent", R"({"group":"records","mode":"ask"})");
  EXPECT_EQ(s.consent.records, "ask");
  EXPECT_EQ(s.consent.overrides, (std::map<std::string, std::string>{{"set_dnd", "auto"}, {"not_a_tool", "auto"}}));
  EXPECT_EQ(load_config(handle_).consent, s.consent);
}

// calling is already auto, yet an auto override for place_call is still stored. tools[11] ties
// place_call to the calling group by its place in the tool list. Both a null mode and an absent
// mode remove the override.
TEST_F(Commands, ToolOverrideSetStoredEvenWhenEqualAndRemovedByNullOrAbsence) {
  preset(R"({"consent":{"presence":"ask","calling":"auto"}})");
  McpStatus s = answered("mcp_set_tool_consent", R"({"tool":"place_call","mode":"auto"})");
  EXPECT_EQ(s.consent.overrides, (std::map<std::string, std::string>{{"place_call", "auto"}}));
  EXPECT_EQ(s.tools[11], (ToolSummary{"place_call", "calling"}));
  s = answered("mcp_set_tool_consent", R"({"tool":"place_call","mode":"ask"})");
  EXPECT_EQ(s.consent.overrides.at("place_call"), "ask");
  s = answered("mcp_set_tool_consent", R"({"tool":"place_call","mode":null})");
  EXPECT_TRUE(s.consent.overrides.empty());
  EXPECT_TRUE(load_config(handle_).consent.overrides.empty());

  // No override and none given: the unchanged record is saved all the same.
  fs::remove(file());
  s = answered("mcp_set_tool_consent", R"({"tool":"place_call"})");
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_TRUE(s.consent.overrides.empty());
}

// Numbers are kept verbatim: surrounding spaces, a leading minus, duplicates and an empty text all
// survive, and "internal-only" is accepted as a mode.
TEST_F(Commands, DestinationPolicyStoredExactlyAsReceived) {
  McpStatus s = answered("mcp_set_destination_policy", R"({"mode":"list","numbers":[]})");
  EXPECT_EQ(s.destination_policy, (DestinationPolicy{"list", {}}));
  s = answered("mcp_set_destination_policy", R"({"mode":"internal-only","numbers":[" +41 44 ","-1","100","100",""]})");
  EXPECT_EQ(s.destination_policy, (DestinationPolicy{"internal-only", {" +41 44 ", "-1", "100", "100", ""}}));
  EXPECT_EQ(load_config(handle_).destination_policy, s.destination_policy);
}

// 17520 is the stored default, so the call is answered but nothing is written. 1024 is the lowest
// accepted port and is saved, and the stopped bridge stays stopped. With a Running record present,
// repeating 1024 leaves the file byte-identical and sends no shutdown signal.
TEST_F(Commands, PortRulesAndTheSamePortWritesNothing) {
  McpStatus s = answered("mcp_set_port", R"({"port":17520})");
  EXPECT_FALSE(fs::exists(file()));  // the stored (default) port: nothing saved
  EXPECT_EQ(s.port, 17520);
  s = answered("mcp_set_port", R"({"port":1024})");
  EXPECT_EQ(s.port, 1024);
  EXPECT_EQ(load_config(handle_).port, 1024);
  EXPECT_FALSE(s.is_running);

  auto rx = pretend_running();
  const std::string before = read_file();
  s = answered("mcp_set_port", R"({"port":1024})");
  EXPECT_EQ(read_file(), before);
  EXPECT_TRUE(s.is_running);
  EXPECT_FALSE(rx.try_take());
}

// The sender waiting under id 1 is dropped rather than answered, so wait() gives nullopt and
// pending ends up empty.
TEST_F(Commands, PortChangeWhileStoppedAbandonsWaitingCalls) {
  auto [tx, rx] = runtime::oneshot<BridgeAnswer>();
  state().pending.lock()->emplace(1, std::move(tx));
  McpStatus s = answered("mcp_set_port", R"({"port":4000})");
  EXPECT_EQ(s.port, 4000);
  EXPECT_FALSE(s.is_running);
  EXPECT_EQ(rx.wait(), std::nullopt);  // the sender was dropped
  EXPECT_TRUE(state().pending.lock()->empty());
}

// The new token is 32 characters and is saved, but regenerating neither enables nor starts the
// bridge.
TEST_F(Commands, TokenRegeneratedWhileDisabled) {
  preset(R"({"token":"old","port":4001})");
  McpStatus s = answered("mcp_regenerate_token", "{}");
  ASSERT_TRUE(s.token);
  EXPECT_NE(*s.token, "old");
  EXPECT_EQ(s.token->size(), 32u);
  EXPECT_EQ(load_config(handle_).token, *s.token);
  EXPECT_FALSE(s.is_running);
  EXPECT_FALSE(s.is_enabled);
}

// The error recorded before disabling is still reported afterwards, and the token survives the
// disable.
TEST_F(Commands, DisablingKeepsTokenAndLastError) {
  preset(R"({"isEnabled":true,"token":"t0k"})");
  record_error(handle_, "port 17520 is not available: Address already in use (os error 98)");
  McpStatus s = answered("mcp_set_enabled", R"({"isEnabled":false})");
  EXPECT_FALSE(s.is_enabled);
  EXPECT_EQ(s.token, "t0k");
  EXPECT_EQ(s.last_error, "port 17520 is not available: Address already in use (os error 98)");
}

// A settings change whose save fails touches no running server.
TEST_F(Commands, FailedSaveLeavesARunningServerRunning) {
  // The preset is written before both variables are unset, leaving no data directory. Every save
  // then fails with the same text, while the Running record, its unsent shutdown and pending call
  // 9 must all survive each of the six commands.
  preset(R"({"isEnabled":true,"token":"t0k","port":4002})");
  auto rx = pretend_running();
  auto [tx, pending_rx] = runtime::oneshot<BridgeAnswer>();
  state().pending.lock()->emplace(9, std::move(tx));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
           {"mcp_set_port", R"({"port":4003})"},
           {"mcp_regenerate_token", "{}"},
           {"mcp_set_enabled", R"({"isEnabled":false})"},
           {"mcp_set_consent", R"({"group":"calling","mode":"auto"})"},
           {"mcp_set_tool_consent", R"({"tool":"place_call","mode":"auto"})"},
           {"mcp_set_destination_policy", R"({"mode":"any","numbers":[]})"}}) {
    SCOPED_TRACE(name);
    auto r = call(name, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no application data directory");
    EXPECT_TRUE(is_running(state()));
    EXPECT_FALSE(rx.try_take());
    EXPECT_EQ(state().pending.lock()->size(), 1u);
  }
}

TEST_F(Commands, EnablingMakesTheTokenFirstThenStartsAndDisablingStops) {
  // The probe learns a port the system reports as free and then releases it, so the server can
  // bind that port a moment later.
  TakenPort probe;
  const std::uint16_t port = probe.port();
  probe.close();  // free again: the server takes it
  preset(R"({"port":)" + std::to_string(port) + "}");
  // Enabling with no token makes a 32-character token and saves it, and the server starts.
  McpStatus s = answered("mcp_set_enabled", R"({"isEnabled":true})");
  ASSERT_TRUE(s.token);
  EXPECT_EQ(s.token->size(), 32u);
  EXPECT_EQ(load_config(handle_).token, *s.token);
  EXPECT_TRUE(s.is_running);
  EXPECT_TRUE(s.is_enabled);

  // Enabling again saves again and keeps the same server and token.
  const std::uint64_t instance = (*state().running.lock())->instance;
  fs::remove(file());
  write_file(R"({"isEnabled":false,"port":)" + std::to_string(port) + R"(,"token":")" + *s.token + "\"}");
  s = answered("mcp_set_enabled", R"({"isEnabled":true})");
  EXPECT_TRUE(s.is_running);
  EXPECT_EQ((*state().running.lock())->instance, instance);
  EXPECT_TRUE(load_config(handle_).is_enabled);
  EXPECT_EQ(load_config(handle_).token, *s.token);

  // Disabling stops the server but keeps the token it made.
  s = answered("mcp_set_enabled", R"({"isEnabled":false})");
  EXPECT_FALSE(s.is_running);
  EXPECT_FALSE(s.is_enabled);
  EXPECT_EQ(s.token->size(), 32u);
}

// The port stays taken for the whole test. The error begins with "port N is not available: " and
// carries the system's "(os error " text. The bridge stays enabled but not running, with that same
// text kept as last_error.
TEST_F(Commands, EnablingOnATakenPortFailsAndKeepsTheBridgeEnabled) {
  TakenPort taken;
  preset(R"({"port":)" + std::to_string(taken.port()) + R"(,"token":"t0k"})");
  auto r = call("mcp_set_enabled", R"({"isEnabled":true})");
  ASSERT_FALSE(r);
  const std::string prefix = "port " + std::to_string(taken.port()) + " is not available: ";
  EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  const McpStatus s = status_of(handle_);
  EXPECT_TRUE(s.is_enabled);
  EXPECT_FALSE(s.is_running);
  EXPECT_EQ(s.last_error, r.error());
}

// Id 5's receiver gets the result object and isError exactly as sent, and the command itself
// replies null. A second answer to 5 still succeeds with nobody waiting. Id 6 without result fails
// at decoding, because result is required even though it accepts any value.
TEST_F(Commands, ResponseReachesTheWaitingCallOnce) {
  auto [tx, rx] = runtime::oneshot<BridgeAnswer>();
  state().pending.lock()->emplace(5, std::move(tx));
  auto r = call("mcp_response", R"({"id":5,"result":{"ok":[1,2]},"isError":true})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  auto answer = rx.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::write_compact(answer->result), R"({"ok":[1,2]})");
  EXPECT_TRUE(answer->is_error);
  EXPECT_TRUE(call("mcp_response", R"({"id":5,"result":null,"isError":false})"));  // no longer waiting
  EXPECT_EQ(call("mcp_response", R"({"id":6,"isError":false})").error(),
            "invalid args `result` for command `mcp_response`: command mcp_response missing required key result");
}

}  // namespace
}  // namespace selka::mcp
