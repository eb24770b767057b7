// A JSON value followed by a NUL byte and more text is not one JSON value.
// Every reader takes the whole byte range it is given, so the bytes after
// the NUL are trailing characters like any others, whichever door the
// document came in by.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "environment/subdomain.hpp"
#include "json/record.hpp"
#include "mcp/config.hpp"
#include "mcp/endpoint.hpp"
#include "selka_build_config.hpp"
#include "backends/headless/headless.hpp"
#include "support/headless_app.hpp"
#include "support/temp_home.hpp"

namespace selka::strict_input_test {
namespace {

using namespace std::string_literals;

struct Input {
  std::string text;
  std::string error;  // the reader's text
};

// NUL bytes after, before and inside a value; the texts are those the
// reader gives any other byte that is not JSON there.
const std::vector<Input>& inputs() {
  static const std::vector<Input> all = {
      {"{\"host\":\"acme\"}\0{\"host\":\"beta\"}"s, "trailing characters at line 1 column 16"},
      {"{}\0"s, "trailing characters at line 1 column 3"},
      {"[1, 2] \n \0 x"s, "trailing characters at line 2 column 2"},
      {"7\0\0"s, "trailing characters at line 1 column 2"},
      {"\0{}"s, "syntax error: invalid literal; last read: '<U+0000>' at line 1 column 1"},
      {"{\"a\":\0}"s, "syntax error: invalid literal; last read: '\"a\":<U+0000>' at line 1 column 6"},
      {"tr\0ue"s, "syntax error: invalid literal; last read: 'tr<U+0000>' at line 1 column 3"},
      // A stray U+0001 before a NUL keeps its own name.
      {"[\x01]\0"s, "syntax error: invalid literal; last read: '[<U+0001>' at line 1 column 2"},
      {"\"a\0b\""s,
       "syntax error: invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: "
       "'\"a<U+0000>' at line 1 column 3"},
  };
  return all;
}

// An application on the headless shell whose commands all answer null once
// their arguments are read: a rejection can only come from the reading.
shell::AppDefinition page_definition() {
  auto def = selka::testing::minimal_definition();
  def.dispatch_command = [](shell::CommandCall call) {
    call.reply.resolve_json("null");
    return true;
  };
  return def;
}

class NulByteTest : public selka::testing::TempHome {};

TEST_F(NulByteTest, EveryEntryPointRefusesTheTrailingBytesWithTheReadersText) {
  selka::testing::HeadlessApp page;
  ASSERT_TRUE(page.start(page_definition()));

  // Each entry point gives the reader's text, or the value when it took one.
  struct EntryPoint {
    std::string name;
    std::function<std::string(const std::string&)> read;  // the text the reader answered
  };
  const std::vector<EntryPoint> entries = {
      {"json::parse over a byte body",
       [](const std::string& text) {
         const std::vector<std::uint8_t> body(text.begin(), text.end());
         auto v = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
         return v ? "accepted: " + json::write_compact(*v) : v.error();
       }},
      {"record reader of the MCP settings file",
       [](const std::string& text) {
         auto c = mcp::McpConfig::deserialize(text);
         return c ? "accepted: " + mcp::serialize(*c, mcp::Form::Compact) : c.error();
       }},
      {"agent bridge request body",
       [](const std::string& text) {
         auto b = mcp::read_body("application/json", text);
         if (b) return "accepted: " + json::write_compact(*b);
         const std::string lead = "request body is not one well-formed JSON value: ";
         if (b.error().status != 400 || !b.error().body.starts_with(lead))
           return "unexpected refusal: " + b.error().body;
         return b.error().body.substr(lead.size());
       }},
      {"page arguments",
       [&page](const std::string& text) {
         auto out = page.backend.call({.command = "any_command", .args_json = text});
         if (!out) return "call failed: " + out.error();
         if (out->ok) return "accepted: " + out->payload_json;
         auto v = json::parse(out->payload_json);
         if (!v || !v->is_string()) return out->payload_json;
         // The shell names the command before the reader's text.
         const std::string lead = "invalid JSON in the arguments of command `any_command`: ";
         const auto text_out = v->get<std::string>();
         return text_out.starts_with(lead) ? text_out.substr(lead.size()) : "unwrapped: " + text_out;
       }},
  };
  for (const auto& entry : entries) {
    for (const auto& input : inputs()) {
      SCOPED_TRACE(entry.name + ": " + ::testing::PrintToString(input.text));
      EXPECT_EQ(entry.read(input.text), input.error);
    }
  }
}

// A stored subdomain followed by a NUL and another one is no subdomain: the
// company host is the base domain, as for any file that is not JSON.
TEST_F(NulByteTest, SubdomainFileWithANulFallsBackToTheBaseDomain) {
  auto path = environment::subdomain::data_file(environment::subdomain::kFileName);
  ASSERT_TRUE(path);
  std::filesystem::create_directories(path->parent_path());
  const std::string base(BASE_DOMAIN);
  for (const auto& input : inputs()) {
    SCOPED_TRACE(::testing::PrintToString(input.text));
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << input.text;
    EXPECT_EQ(environment::subdomain::current_host(), base);
  }
  // The same file without its tail is a company host, so the fallback above
  // comes from the tail alone.
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << R"({"host":"acme"})";
  EXPECT_EQ(environment::subdomain::current_host(), "acme." + base);
}

}  // namespace
}  // namespace selka::strict_input_test
