// How long a test waits for something real (another thread, a socket, a
// bus, a child process) before it calls it a hang, and the one way it
// waits. The limit only bounds a broken build: a loaded two-core machine
// running an unoptimised sanitizer build must never come near it, and no
// test measures time with it.
#pragma once

#include <chrono>
#include <thread>

namespace selka::testing {

inline constexpr std::chrono::seconds kPatience{120};

// Asks `holds` again, `pace` apart, until it holds (true) or `limit` has
// passed (false). A wait for a real event, never the assertion itself: the
// test checks what it finds once the wait is over. Where the answer must be
// asked for somewhere else (the GUI tests ask the main thread), `holds` is
// what asks; a question that costs something (a round trip to another
// process, a connection to the display) takes a longer pace.
template <class Holds>
bool eventually(Holds&& holds, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds pace = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pace);
  }
  return true;
}

}  // namespace selka::testing
