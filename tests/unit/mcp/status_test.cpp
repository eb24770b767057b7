/*
 * Tests that build_status turns an McpConfig, a running flag and an optional last error into an
 * McpStatus with ready-made connection texts, and that write_status serializes it. Most tests call
 * build_status directly with configs made by tokened. The BridgeTest case goes through status_of
 * on the fixture's handle, which reads shared state and a settings file the fixture writes. That
 * case then stores values in the shared running and last_error locks and poisons both to check
 * what status_of falls back to.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/state.hpp"
#include "mcp/status.hpp"
#include "mcp_test_support.hpp"

namespace selka::mcp {
namespace {

using testing::BridgeTest;
namespace fs = std::filesystem;

// Builds a config with only token and port set; every other field keeps McpConfig's
// default-constructed value.
McpConfig tokened(std::string token, std::uint16_t port) {
  McpConfig c;
  c.token = std::move(token);
  c.port = port;
  return c;
}

// With the defaults there is no token, so all seven connection texts (url, token, config, cli,
// stdio, statusUrl, statusCommand) serialize as null. Only the head and tail of the output are
// compared, which spares spelling out the middle of the tool list.
TEST(Status, WithoutTokenTheSevenTextsAreNullAndTheRestIsWritten) {
  const std::string text = write_status(build_status(McpConfig::defaults(), false, std::nullopt));
  const std::string head =
            R"({"isRunning":false,"isEnabled":false,"port":17520,"url":null,"token":null,"config":null,"cli":null,)"
            R"("stdio":null,"statusUrl":null,"statusCommand":null,)"
            R"("consent":{"presence":"ask","calling":"ask","records":"ask","overrides":{}},)"
            R"("destinationPolicy":{"mode":"any","numbers":[]},)"
            R"("tools":[{"name":"get_my_status","group":"read"},{"name":"get_current_user","group":"read"},)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  const std::string tail = R"({"name":"delete_contact","group":"presence"}],"lastError":null})";
  // Guards the substr below: if text were shorter than tail, text.size() - tail.size() would wrap
  // around as an unsigned value.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Port 4000 and token 0123abcd end up in every text; the status URL is the same base as the MCP
// URL with /status in place of /mcp.
TEST(Status, ReadyMadeTextsWithStoredPortAndToken) {
  const McpStatus s = build_status(tokened("0123abcd", 4000), false, std::nullopt);
  EXPECT_EQ(s.url, "http://127.0.0.1:4000/mcp");
  EXPECT_EQ(s.token, "0123abcd");
  EXPECT_EQ(s.config,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"selka\": {\n"
            "      \"headers\": {\n"
            "        \"Authorization\": \"Bearer 0123abcd\"\n"
            "      },\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"http://127.0.0.1:4000/mcp\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(s.cli,
            "claude mcp add --transport http selka http://127.0.0.1:4000/mcp --header \"Authorization: Bearer "
            "0123abcd\"");
  EXPECT_EQ(s.stdio,
            "[mcp_servers.selka]\n"
            "command = \"npx\"\n"
            "args = [\"-y\", \"@selka/mcp-stdio\"]\n"
            "env = { SELKA_MCP_URL = \"http://127.0.0.1:4000/mcp\", SELKA_MCP_TOKEN = \"0123abcd\" }");
  EXPECT_EQ(s.status_url, "http://127.0.0.1:4000/status");
  EXPECT_EQ(s.status_command, "curl -s -H \"Authorization: Bearer 0123abcd\" http://127.0.0.1:4000/status");
  EXPECT_FALSE(s.is_running);
  EXPECT_FALSE(s.is_enabled);
}

// The token holds a quote and a backslash. Only the JSON config escapes them (as \" and \\); the
// CLI line and the stdio entry carry them raw. The running flag and the last error pass straight
// through.
TEST(Status, TokenIsEscapedOnlyInsideTheJsonConfiguration) {
  const McpStatus s = build_status(tokened("a\"b\\c", 17520), true, "boom");
  EXPECT_NE(s.config->find(R"("Bearer a\"b\\c")"), std::string::npos) << *s.config;
  EXPECT_NE(s.cli->find(R"(Bearer a"b\c")"), std::string::npos);
  EXPECT_NE(s.stdio->find(R"(SELKA_MCP_TOKEN = "a"b\c" })"), std::string::npos);
  EXPECT_TRUE(s.is_running);
  EXPECT_EQ(s.last_error, "boom");
}

// Consent overrides neither drop nor reorder tools: all 34 rows stay in catalogue order, and the
// overrides are copied into the status unchanged.
TEST(Status, ToolListIgnoresConsentAndCarriesEveryRow) {
  McpConfig c;
  c.consent.overrides = {{"place_call", "auto"}, {"get_my_status", "ask"}};
  const McpStatus s = build_status(c, false, std::nullopt);
  ASSERT_EQ(s.tools.size(), 34u);
  EXPECT_EQ(s.tools[11], (ToolSummary{"place_call", "calling"}));
  EXPECT_EQ(s.tools[27], (ToolSummary{"get_call_detail", "records"}));
  EXPECT_EQ(s.tools[0], (ToolSummary{"get_my_status", "read"}));
  EXPECT_EQ(s.consent.overrides.size(), 2u);
}

// Writes the settings file, then reads the status twice to check the result is stable. is_running
// is false because no Running entry is stored yet.
TEST_F(BridgeTest, StatusOfReadsStateThenFile) {
  write_file(R"({"isEnabled":true,"port":5000,"token":"t0k"})");
  McpStatus s = status_of(handle_);
  EXPECT_TRUE(s.is_enabled);
  EXPECT_FALSE(s.is_running);
  EXPECT_EQ(s.url, "http://127.0.0.1:5000/mcp");
  EXPECT_EQ(write_status(s), write_status(status_of(handle_)));

  // Poisoned locks read as not running and no last error.
  auto [tx, rx] = runtime::oneshot<ShutdownSignal>();
  // Storing a Running entry that holds the shutdown sender is what makes status_of report
  // is_running.
  state().running.lock()->emplace(Running{std::move(tx)});
  *state().last_error.lock() = "port 5000 is not available: x";
  EXPECT_TRUE(status_of(handle_).is_running);
  EXPECT_EQ(status_of(handle_).last_error, "port 5000 is not available: x");
  // After poisoning, status_of ignores the stored values and reports the defaults.
  state().running.poison();
  state().last_error.poison();
  s = status_of(handle_);
  EXPECT_FALSE(s.is_running);
  EXPECT_EQ(s.last_error, std::nullopt);
}

}  // namespace
}  // namespace selka::mcp
