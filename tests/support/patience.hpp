// How long a test waits for something real (another thread, a socket, a
// bus, a child process, the display) before it calls it a hang, how often
// it asks again meanwhile, and the one way it waits. The limit only bounds
// a broken build: a loaded two-core machine running an unoptimised
// sanitizer build must never come near it, and no test measures time with
// it.
#pragma once

#include <chrono>
#include <thread>

namespace selka::testing {

inline constexpr std::chrono::seconds kPatience{120};
// The same limit in whole milliseconds, as poll() and D-Bus calls take it.
inline constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());

// How often a wait asks again when the question costs next to nothing (a
// flag, a counter, a file's presence, a child's exit).
inline constexpr std::chrono::milliseconds kPace{1};
// ... and when each question is a round trip of its own: to the main
// thread, to the program under test or to the display.
inline constexpr std::chrono::milliseconds kRoundTripPace{20};

// Asks `holds` again, `pace` apart, until it holds (true) or `limit` has
// passed (false). A wait for a real event, never the assertion itself: the
// test checks what it finds once the wait is over. Where the answer must be
// asked for somewhere else (the GUI tests ask the main thread), `holds` is
// what asks. A pace of zero suits a question that itself blocks until
// something happens.
template <class Holds>
bool eventually(Holds&& holds, std::chrono::milliseconds limit = kPatience, std::chrono::microseconds pace = kPace) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pace);
  }
  return true;
}

}  // namespace selka::testing
