// The services read accelerators with the shell's one parser.
#pragma once

#include "shell/accelerator.hpp"

namespace selka::page_services {

using shell::Accelerator;
using shell::parse_accelerator;

}  // namespace selka::page_services
