// Runs a piece of a test on the application's main thread and waits for it.
#pragma once

#include <future>
#include <memory>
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
  // Shared with the queued work: a wait that gave up leaves it something to
  // answer into.
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  auto posted = app.run_on_main([&run, done] {
    if constexpr (std::is_void_v<R>) {
      run();
      done->set_value();
    } else {
      done->set_value(run());
    }
  });
  if (!posted) throw std::runtime_error("the main thread did not take the work: " + std::string(posted.error()));
  if (result.wait_for(kPatience) != std::future_status::ready)
    throw std::runtime_error("the main thread did not run the work");
  return result.get();
}

}  // namespace selka::testing
