// The window-state service's file: one reader and writer for both backends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/window_state.hpp"
#include "support/temp_home.hpp"

namespace selka::shell {
namespace {

namespace fs = std::filesystem;

// Tests WindowStateFile, which keeps a JSON map from window label to width, height, x and y. The
// fixture points file_ into an app folder that does not yet exist inside a fresh temporary folder.
// write creates that folder and replaces the file's text, so each case starts from exactly the
// given content. Each test builds the state on the path, calls load, then get, put and save.
class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    file_ = dir_ / "app" / ".window-state.json";
  }
  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
  selka::testing::TempDir tmp_{"ws"};
  fs::path dir_, file_;
};

TEST_F(WindowStateTest, SavesWholeAndReadsBack) {
  WindowStateFile state(file_);
  state.load();  // no file yet
  EXPECT_FALSE(state.get("status-popup"));
  state.put("status-popup", {350, 250, -40, 50});
  ASSERT_TRUE(state.save());
  std::ifstream in(file_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // save writes the whole map compactly, fields in width, height, x, y order, and keeps the
  // negative x.
  EXPECT_EQ(text, R"({"status-popup":{"width":350,"height":250,"x":-40,"y":50}})");
  WindowStateFile again(file_);
  again.load();
  auto g = again.get("status-popup");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 350u);
  EXPECT_EQ(g->x, -40);
}

TEST_F(WindowStateTest, BadFilesAndEntriesAreIgnored) {
  struct Case {
    const char* text;
    bool kept;
  };
  // An entry with a field missing, negative, zero or duplicated is dropped, as is every entry of a
  // file that is not a JSON object or is cut short; a four-element array is accepted.
  const Case cases[] = {
      {R"({"status-popup":{"width":300,"height":200,"x":1,"y":2}})", true},
      {R"({"status-popup":{"width":300,"height":200,"x":1}})", false},                     // missing field
      {R"({"status-popup":{"width":-3,"height":200,"x":1,"y":2}})", false},                // negative size
      {R"({"status-popup":{"width":0,"height":200,"x":1,"y":2}})", false},                 // empty window
      {R"({"status-popup":{"width":300,"width":300,"height":200,"x":1,"y":2}})", false},   // duplicate
      {R"({"status-popup":[300,200,1,2]})", true},
      {R"([1,2])", false},
      {R"({"status-popup":)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    WindowStateFile state(file_);
    state.load();
    EXPECT_EQ(state.get("status-popup").has_value(), c.kept) << c.text;
  }
}

TEST_F(WindowStateTest, WithoutADataFolderNothingIsWritten) {
  // With no path, save still succeeds but writes nothing.
  WindowStateFile state(std::nullopt);
  state.put("status-popup", {1, 1, 0, 0});
  EXPECT_TRUE(state.save());
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
}  // namespace selka::shell
