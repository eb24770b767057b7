// A headless application with an empty McpState registered, and a private
// HOME / XDG_DATA_HOME for each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mcp/config.hpp"
#include "mcp/state.hpp"
#include "support/headless_app.hpp"
#include "support/temp_home.hpp"
#include "util/atomic_file.hpp"

namespace selka::mcp::testing {

namespace fs = std::filesystem;

// Each test gets a fresh headless app whose setup registers an empty McpState, so state() finds
// it; handle_ is usable only between SetUp and TearDown.
class BridgeTest : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto def = selka::testing::minimal_definition();
    def.setup = [](shell::ShellHandle app) { app.state().put<McpState>(); };
    ASSERT_TRUE(app_.start(std::move(def)));
    handle_ = app_.handle();
  }
  // The app is stopped before the private home is torn down.
  void TearDown() override {
    app_.stop();
    TempHome::TearDown();
  }

  // The settings file sits under data/com.drennet.selka beneath root_, the same layout
  // HarnessProcess writes.
  fs::path file() const { return root_ / "data" / "com.drennet.selka" / "mcp.json"; }
  void write_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    // A failed ASSERT here ends only this helper, not the calling test.
    ASSERT_TRUE(util::write_file_atomic(file(), text, 0600));
  }
  std::string read_file() const {
    auto text = util::read_file(file());
    // A missing file reads as "<no file>", so a comparison shows the absence plainly.
    return text ? *text : std::string("<no file>");
  }
  McpState& state() { return *state_of(handle_); }

  selka::testing::HeadlessApp app_;
  shell::ShellHandle handle_;
};

}  // namespace selka::mcp::testing
