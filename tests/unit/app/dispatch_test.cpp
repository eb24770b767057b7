// The registry's decoding rules on the program's own commands, through the
// shell and the permission check as a page in "main" meets them.
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "json/record.hpp"

namespace selka::app {
namespace {

// The refusal arrives as a JSON string, so the expected text is encoded the same way; the quotes
// around yes become \"yes\" inside it.
std::string json_text(std::string_view s) { return json::write_compact(json::Value(std::string(s))); }

TEST(Dispatch, RealCommandsDecodeBeforeTheirBodiesRun) {
  test::RunningApp app;
  ASSERT_TRUE(app.ready());
  // An empty refusal only claims that decoding passed: the body may still refuse, as the port 80
  // case below does.
  struct Case {
    std::string command, args;
    std::string refusal;  // the whole rejection text; empty: decoding passed
  };
  const std::vector<Case> cases{
      {"set_autostart", "{}",
       "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
      {"exit_app", R"({"force":"yes"})",
       "invalid args `force` for command `exit_app`: invalid type: string \"yes\", expected a boolean"},
      {"save_text_file", "{}",
       "invalid args `fileName` for command `save_text_file`: command save_text_file missing required key fileName"},
      {"mcp_set_port", R"({"port":70000})",
       "invalid args `port` for command `mcp_set_port`: invalid value: integer `70000`, expected u16"},
      {"mcp_set_port", R"({"port":-1})",
       "invalid args `port` for command `mcp_set_port`: invalid value: integer `-1`, expected u16"},
      {"mcp_set_port", R"({"port":8080.5})",
       "invalid args `port` for command `mcp_set_port`: invalid type: floating point `8080.5`, expected u16"},
      {"mcp_response", R"({"id":1,"isError":false})",
       "invalid args `result` for command `mcp_response`: command mcp_response missing required key result"},
      {"mcp_response", R"({"id":1,"result":null,"isError":false})", ""},
      {"mcp_set_port", R"({"port":80})", ""},
      {"get_initial_tray_menu_state", R"([1])", ""},
  };
  // For passing cases only the absence of a decoding refusal is checked, not that the call
  // succeeded.
  for (const Case& c : cases) {
    auto out = app.call(c.command, c.args);
    if (c.refusal.empty()) {
      EXPECT_EQ(out.payload_json.find("invalid args"), std::string::npos) << c.command << " " << out.payload_json;
    } else {
      EXPECT_FALSE(out.ok) << c.command;
      EXPECT_EQ(out.payload_json, json_text(c.refusal)) << c.command << " " << c.args;
    }
  }
  // The port rule of the body itself comes after decoding.
  EXPECT_EQ(app.call("mcp_set_port", R"({"port":80})").payload_json, json_text("pick a port above 1023"));

  // A command that reads no keys accepts a bytes payload, while set_autostart, which needs
  // enabled, refuses the same bytes with a text naming the bytes payload.
  auto bytes = app.call_bytes("get_os_info", {0x7b, 0x7d});
  EXPECT_TRUE(bytes.ok) << bytes.payload_json;
  auto refused = app.call_bytes("set_autostart", {0x7b, 0x7d});
  EXPECT_EQ(refused.payload_json,
            json_text("invalid args `enabled` for command `set_autostart`: command set_autostart expected a value for "
                      "key enabled but the IPC call used a bytes payload"));
  // An unknown name is refused as not found before any decoding.
  auto missing = app.call("hide_menubar_popover");
  EXPECT_EQ(missing.payload_json, json_text("Command hide_menubar_popover not found"));
}

}  // namespace
}  // namespace selka::app
