// A running application on the headless shell, and a private HOME for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/running_app.hpp"

namespace selka::test {

// Every test of the executable runs with HOME and XDG_DATA_HOME in a fresh
// folder, so nothing touches the developer's files.
class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "selka-app-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
};

// The whole program on the headless shell, and its log as short texts.
using selka::testing::RunningApp;
using selka::testing::requests;

}  // namespace selka::test
