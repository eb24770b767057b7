// A running application on the headless shell.
#pragma once

#include <gtest/gtest.h>

#include "support/running_app.hpp"
#include "support/temp_home.hpp"

namespace selka::test {

// The whole program on the headless shell, and its log as short texts.
using selka::testing::RunningApp;
using selka::testing::requests;

}  // namespace selka::test
