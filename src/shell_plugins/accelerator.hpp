// The services read accelerators with the shell's one parser.
#pragma once

#include "shell/accelerator.hpp"

namespace selka::shell_plugins {

using shell::Accelerator;
using shell::parse_accelerator;

}  // namespace selka::shell_plugins
