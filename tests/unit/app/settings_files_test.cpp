// Settings files that cannot be used, read by the whole program at start and
// again later: it goes on as it does without them, one line on standard
// error names the file, what is wrong with it and where it will be kept (not
// repeated while the problem stays), and the file is left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config/configuration.hpp"
#include "selka_build_config.hpp"
#include "subdomain/subdomain.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"

namespace selka::app {
namespace {

namespace fs = std::filesystem;

class SettingsFiles : public selka::testing::TempHome {};

std::optional<std::string> contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SettingsFiles, AnUnusableFileIsNamedOnceAndLeftAsItWas) {
  // Where each will be kept before the program replaces it, or that it is
  // not replaced at all.
  const std::string kept = "; before it is replaced it is kept as " + (data_dir() / "%s.unreadable").string();
  const auto kept_as = [&](const std::string& file) {
    std::string text = kept;
    text.replace(text.find("%s"), 2, file);
    return text;
  };
  const std::string bridge = "the agent bridge uses its default settings" + kept_as("mcp.json");
  const std::string host = "using " + std::string(BASE_DOMAIN) + kept_as("subdomain.json");
  struct Case {
    std::string what, file;
    std::optional<std::string> bytes;  // nothing: a folder of that name
    std::string line;                  // after "selka: <path>: "; empty: none
  };
  const std::vector<Case> cases = {
      {"mcp.json cut short", "mcp.json", "{\n  \"isEnabled\": true,\n  \"port\": 175",
       "unexpected end of input at line 3 column 13; " + bridge},
      // Never the text it stopped in, which may be the bearer token.
      {"mcp.json cut short in the token", "mcp.json", "{\n  \"token\": \"0123456789abcdef",
       "syntax error: invalid string: missing closing quote at line 2 column 28; " + bridge},
      {"mcp.json with a flag that is text", "mcp.json", R"({"isEnabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean; " + bridge},
      {"mcp.json that is a folder", "mcp.json", std::nullopt,
       "a folder, not a file; the agent bridge uses its default settings; it is not replaced"},
      {"subdomain.json that is not JSON", "subdomain.json", "acme", "syntax error: invalid literal; last read: 'a' at line 1 column 1; " + host},
      {"subdomain.json cut short", "subdomain.json", "{\n  \"host\": \"acme",
       "syntax error: invalid string: missing closing quote; last read: '\"acme' at line 2 column 15; " + host},
      {"subdomain.json without a host", "subdomain.json", R"({"name":"acme"})", "missing field `host`; " + host},
      {"subdomain.json with no company host", "subdomain.json", R"({"host":"a b"})",
       "a b is not a valid subdomain name; " + host},
      {"no files at all", "mcp.json", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    const fs::path file = data_dir() / c.file;
    if (!c.bytes) fs::create_directory(file);
    else if (!c.bytes->empty()) std::ofstream(file, std::ios::binary) << *c.bytes;

    ::testing::internal::CaptureStderr();
    {
      selka::testing::RunningApp app;
      ASSERT_TRUE(app.ready());
      // The fallbacks, as without the file; each use reads it again.
      for (int read = 0; read < 2; ++read) {
        auto status = app.call("mcp_status");
        ASSERT_TRUE(status.ok) << status.payload_json;
        EXPECT_NE(status.payload_json.find(R"("isEnabled":false)"), std::string::npos) << status.payload_json;
        EXPECT_NE(status.payload_json.find(R"("port":17520)"), std::string::npos) << status.payload_json;
        EXPECT_EQ(subdomain::current_host(), BASE_DOMAIN);
      }
      EXPECT_EQ(config::registered(app.handle())->build.main_url, "https://" + std::string(BASE_DOMAIN) + "/");
    }
    std::vector<std::string> lines;
    std::istringstream said(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(said, line);)
      if (line.find(c.file) != std::string::npos) lines.push_back(line);
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{"selka: " + file.string() + ": " + c.line});
    if (c.bytes) EXPECT_EQ(contents(file), c.bytes->empty() ? std::nullopt : c.bytes);
    else EXPECT_TRUE(fs::is_directory(file));
  }
}

}  // namespace
}  // namespace selka::app
