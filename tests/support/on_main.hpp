// Runs a piece of a test on the application's main thread and waits for it.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/shell.hpp"
#include "patience.hpp"

namespace selka::testing {

// fn takes the handle or nothing; its value is returned. On the main thread
// itself it runs at once. Throws when the loop has ended or the main thread
// has not run it within kPatience, so the test fails where it waited
// instead of hanging.
template <class F>
auto on_main(const shell::ShellHandle& app, F&& fn) {
  auto run = [&app, &fn] {
    if constexpr (std::is_invocable_v<F&, shell::ShellHandle>) return fn(app);
    else return fn();
  };
  using R = decltype(run());
  // Shared with the queued work. A wait that gave up marks it, under the
  // lock the work runs under: work that comes later does nothing, since the
  // waiter's frame (run, fn, and what fn refers to) is gone by then.
  struct Shared {
    std::mutex m;
    bool abandoned = false;
    std::promise<R> done;
  };
  auto shared = std::make_shared<Shared>();
  auto result = shared->done.get_future();
  auto posted = app.run_on_main([shared, &run] {
    std::lock_guard lock(shared->m);
    if (shared->abandoned) return;
    if constexpr (std::is_void_v<R>) {
      run();
      shared->done.set_value();
    } else {
      shared->done.set_value(run());
    }
  });
  if (!posted) throw std::runtime_error("the main thread did not take the work: " + std::string(posted.error()));
  if (result.wait_for(kPatience) != std::future_status::ready) {
    std::lock_guard lock(shared->m);
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      shared->abandoned = true;
      throw std::runtime_error("the main thread did not run the work");
    }
  }
  return result.get();
}

}  // namespace selka::testing
