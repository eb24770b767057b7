// The threading rules every backend shares. A backend supplies the three
// primitives of its event loop; these functions decide what runs inline,
// what is queued and not awaited, and what waits for the main thread's
// answer, and they write the loop-ended text in one place.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "runtime/sync.hpp"
#include "shell/shell.hpp"

namespace selka::shell {

// The text of requests and queries on a window that no longer exists.
inline constexpr std::string_view kWindowGoneError = "window not found";

// A backend's event loop as the rules see it: one FIFO of closures worked off
// by the main thread.
class MainThread {
 public:
  using Task = std::move_only_function<void()>;
  virtual ~MainThread() = default;
  virtual bool is_main_thread() const = 0;
  // Queues the task behind everything posted before; false once the loop has
  // ended. A task dropped unrun at the loop's end is destroyed, which wakes
  // whoever waits on it.
  virtual bool post(Task task) = 0;
  virtual bool loop_ended() const = 0;
};

inline Status loop_ended_error() { return fail(kLoopEndedError); }

// A closure: inline on the main thread, else queued and not awaited.
inline Status post_to_main(MainThread& main, std::move_only_function<void()> fn) {
  if (main.is_main_thread()) {
    fn();
    return {};
  }
  if (!main.post(std::move(fn))) return loop_ended_error();
  return {};
}

// A request: inline on the main thread, else queued and not awaited (what it
// says when it runs there is lost to the caller).
inline Status request_on_main(MainThread& main, std::move_only_function<Status()> fn) {
  if (main.is_main_thread()) return fn();
  if (!main.post([fn = std::move(fn)]() mutable { (void)fn(); })) return loop_ended_error();
  return {};
}

// A query: inline on the main thread, else run there while the caller waits;
// kLoopEndedError when the loop is gone before it ran.
template <class T>
Result<T> query_on_main(MainThread& main, std::move_only_function<Result<T>()> fn) {
  if (main.is_main_thread()) return fn();
  if (main.loop_ended()) return fail(kLoopEndedError);
  auto [tx, rx] = runtime::oneshot<Result<T>>();
  if (!main.post([tx = std::move(tx), fn = std::move(fn)]() mutable { tx.send(fn()); }))
    return fail(kLoopEndedError);
  auto answer = rx.wait();
  if (!answer) return fail(kLoopEndedError);
  return std::move(*answer);
}

}  // namespace selka::shell
