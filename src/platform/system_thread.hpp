// The thread on which a simulated system service calls the program back, as
// the real services call back on threads of their own: closures run one at
// a time in the order they were posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace selka::platform {

class SystemThread {
 public:
  SystemThread();
  ~SystemThread();
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;

  void post(std::move_only_function<void()> fn);
  // Posts and waits until the closure has run (never call from the thread).
  void post_and_wait(std::move_only_function<void()> fn);

 private:
  void loop();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace selka::platform
