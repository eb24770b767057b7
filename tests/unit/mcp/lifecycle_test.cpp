// Starting and stopping the server, and the settings commands around it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "bridge_app.hpp"
#include "json/record.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/status.hpp"

namespace selka::mcp {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The descriptor of this process's listening socket on the port.
int listening_socket(std::uint16_t port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening)
      return fd;
  }
  return -1;
}

// The server's ends of the connections accepted on the port.
std::vector<int> accepted_sockets(std::uint16_t port) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0)
      out.push_back(fd);
  }
  return out;
}

bool closed_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC);
}

class Lifecycle : public BridgeApp {
 protected:
  McpConfig enabled(std::uint16_t port, std::string token = std::string(TOKEN)) {
    McpConfig config;
    config.is_enabled = true;
    config.port = port;
    config.token = std::move(token);
    return config;
  }

  std::future<Result<McpStatus>> start_in_background() {
    return std::async(std::launch::async, [this] { return ensure_started(handle_); });
  }

  bool refuses_connections(std::uint16_t port) {
    return eventually([&] { return !Connection(port).connected(); });
  }

  int ping_status(std::uint16_t port, std::string_view token = TOKEN) {
    Headers headers = {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}};
    auto reply = roundtrip(port, request("POST", "/mcp", headers, UNVERSIONED_PING));
    return reply ? reply->status : 0;
  }

  std::optional<std::string> last_error() { return status_of(handle_).last_error; }

  // Runs `command` while a start waits between its two binds (another
  // program held the port at the first); then the port comes free and the
  // start finishes. Gives the port and the command's answer.
  template <class Command>
  std::pair<std::uint16_t, std::invoke_result_t<Command>> command_during_start(Command command) {
    const std::uint16_t port = free_port();
    save(enabled(port));
    auto other_program = std::make_unique<PortHolder>(port);
    auto start = start_in_background();
    EXPECT_TRUE(eventually([&] { return clock().pending() == 1; }));
    auto during = std::async(std::launch::async, command);
    EXPECT_EQ(during.wait_for(100ms), std::future_status::timeout) << "the command did not wait for the start";
    other_program.reset();
    clock().advance(BIND_RETRY_PAUSE);
    EXPECT_TRUE(start.get());
    // A restart may find the old listener still closing and bind again after
    // the pause. The pause is virtual here, so the closing is let finish in
    // real time first, as the real pause would.
    while (during.wait_for(5ms) != std::future_status::ready)
      if (clock().pending() > 0) {
        EXPECT_TRUE(refuses_connections(port));
        clock().advance(BIND_RETRY_PAUSE);
      }
    return {port, during.get()};
  }
};

// The web engine starts its processes with every descriptor that is not
// closed on exec: one that held the listener would keep the port after
// the bridge stopped.
TEST_F(Lifecycle, TheListenerAndItsConnectionsAreClosedOnExec) {
  const std::uint16_t port = start_server();
  const int listener = listening_socket(port);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(closed_on_exec(listener));
  Connection first(port), second(port);
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_TRUE(eventually([&] { return accepted_sockets(port).size() == 2; }));
  for (int fd : accepted_sockets(port)) EXPECT_TRUE(closed_on_exec(fd)) << "connection " << fd;
  // Still served through them.
  EXPECT_EQ(ping_status(port), 200);
}

TEST_F(Lifecycle, AutostartWithoutSettingsDoesNothing) {
  autostart(handle_);
  EXPECT_FALSE(fs::exists(*config_path(handle_)));
  EXPECT_FALSE(is_running(state()));
}

TEST_F(Lifecycle, AutostartMakesAndSavesTheTokenBeforeItBinds) {
  const std::uint16_t port = free_port();
  save(enabled(port, ""));
  PortHolder other_program(port);
  autostart(handle_);
  advance_when_waiting(1, BIND_RETRY_PAUSE);  // the start sleeps between its two binds
  ASSERT_TRUE(eventually([&] { return last_error().has_value(); }));
  const std::string token = load_config(handle_).token;
  EXPECT_TRUE(std::regex_match(token, std::regex("^[0-9a-f]{32}$"))) << token;
  EXPECT_EQ(last_error(), fmt::format("port {} is not available: Address already in use (os error 98)", port));
  EXPECT_FALSE(is_running(state()));

  other_program.release();
  auto started = ensure_started(handle_);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->token, token);
  EXPECT_EQ(started->last_error, std::nullopt);
  EXPECT_EQ(last_error(), std::nullopt);
  EXPECT_EQ(ping_status(port, token), 200);
  EXPECT_EQ(ping_status(port, TOKEN), 401);
}

TEST_F(Lifecycle, AStartWhileRunningOnlyAnswersTheStatus) {
  const std::uint16_t port = start_server();
  const auto written = fs::last_write_time(*config_path(handle_));
  std::this_thread::sleep_for(20ms);
  auto again = ensure_started(handle_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_running);
  EXPECT_EQ(again->port, port);
  EXPECT_EQ(fs::last_write_time(*config_path(handle_)), written);
  EXPECT_EQ(ping_status(port), 200);
}

TEST_F(Lifecycle, BindIsTriedTwiceFourHundredMillisecondsApart) {
  struct Case {
    std::string name;
    bool freed_in_the_pause;
  };
  for (const Case& c : {Case{"held throughout", false}, Case{"freed in the pause", true}}) {
    const std::uint16_t port = free_port();
    save(enabled(port));
    auto other_program = std::make_unique<PortHolder>(port);
    auto start = start_in_background();
    ASSERT_TRUE(eventually([&] { return clock().pending() == 1; })) << c.name;
    clock().advance(BIND_RETRY_PAUSE - 1ms);
    EXPECT_EQ(start.wait_for(50ms), std::future_status::timeout) << c.name;
    if (c.freed_in_the_pause) other_program.reset();
    clock().advance(1ms);
    auto result = start.get();
    if (c.freed_in_the_pause) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(last_error(), std::nullopt);
      EXPECT_EQ(ping_status(port), 200);
      stop(handle_);
    } else {
      const std::string text = fmt::format("port {} is not available: Address already in use (os error 98)", port);
      EXPECT_EQ(result, std::unexpected(text)) << c.name;
      EXPECT_EQ(last_error(), text);
      McpStatus status = status_of(handle_);
      EXPECT_TRUE(status.is_enabled);
      EXPECT_FALSE(status.is_running);
    }
  }
}

TEST_F(Lifecycle, PortZeroIsRefusedWithAClearError) {
  save(enabled(0));
  auto result = ensure_started(handle_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("port 0 is not available: ")) << result.error();
  EXPECT_EQ(last_error(), result.error());
  EXPECT_FALSE(is_running(state()));
  EXPECT_EQ(clock().pending(), 0u);  // no second attempt for a port that cannot work
}

TEST_F(Lifecycle, AServerThatDiesClearsItsRecordAndSaysWhy) {
  const std::uint16_t port = start_server();
  int fd = listening_socket(port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  ASSERT_TRUE(eventually([&] { return !is_running(state()); }));
  auto error = last_error();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("the MCP server stopped unexpectedly: ")) << *error;
  EXPECT_FALSE(status_of(handle_).is_running);

  // The next start works and clears the error.
  ASSERT_TRUE(refuses_connections(port));
  ASSERT_TRUE(ensure_started(handle_));
  EXPECT_EQ(last_error(), std::nullopt);
  EXPECT_EQ(ping_status(port), 200);
}

TEST_F(Lifecycle, StopAbandonsWaitingCallsAndTheOldInstanceStillAnswersThem) {
  const std::uint16_t port = start_server();
  auto waiting = std::async(std::launch::async, [&] {
    return post(port, R"({"id":5,"method":"tools/call","params":{"name":"get_my_status"}})");
  });
  auto request_seen = page_.next();
  ASSERT_TRUE(request_seen);
  EXPECT_EQ(request_seen->id, 1u);
  stop(handle_);
  EXPECT_FALSE(is_running(state()));
  auto reply = waiting.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body,
            R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"the MCP server was stopped while the tool was running","type":"text"}],"isError":true}})");
  EXPECT_TRUE(refuses_connections(port));
  stop(handle_);  // nothing running: quiet

  // A new start: ids go on counting.
  ASSERT_TRUE(ensure_started(handle_));
  page_.answer_with([](const PageRequest&) { return BridgeAnswer{json::Value("fine"), false}; });
  auto next = post(port, R"({"id":6,"method":"tools/call","params":{"name":"get_my_status"}})");
  ASSERT_TRUE(next);
  EXPECT_EQ(page_.next()->id, 2u);
}

TEST_F(Lifecycle, StopBeforeTheStateIsRegisteredDoesNothing) {
  selka::testing::HeadlessApp bare;
  ASSERT_TRUE(bare.start(selka::testing::minimal_definition()));
  stop(bare.handle());
  bare.stop();
}

// A disable that arrives while a start waits between its binds: it waits for
// the start and then stops the server the start made, so nothing listens.
TEST_F(Lifecycle, ADisableDuringAStartLeavesNoListener) {
  auto [port, disabled] = command_during_start([this] { return mcp_set_enabled(handle_, false); });
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->is_running);
  EXPECT_FALSE(disabled->is_enabled);
  EXPECT_FALSE(is_running(state()));
  EXPECT_TRUE(refuses_connections(port));
}

// A new token made while a start waits: the start finishes with the old
// token, and the command then restarts it, so only the new token is valid.
TEST_F(Lifecycle, ATokenRegeneratedDuringAStartLeavesOnlyTheNewTokenValid) {
  auto [port, regenerated] = command_during_start([this] { return mcp_regenerate_token(handle_); });
  ASSERT_TRUE(regenerated) << regenerated.error();
  ASSERT_TRUE(regenerated->token);
  const std::string token = *regenerated->token;
  EXPECT_NE(token, TOKEN);
  EXPECT_TRUE(regenerated->is_running);
  EXPECT_EQ(ping_status(port, TOKEN), 401);
  EXPECT_EQ(ping_status(port, token), 200);
}

}  // namespace
}  // namespace selka::mcp
