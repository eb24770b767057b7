// How long a test waits for something real (another thread, a socket, a
// bus, a child process) before it calls it a hang. It only bounds a broken
// build: a loaded two-core machine running an unoptimised sanitizer build
// must never come near it, and no test measures time with it.
#pragma once

#include <chrono>

namespace selka::testing {

inline constexpr std::chrono::seconds kPatience{120};

}  // namespace selka::testing
