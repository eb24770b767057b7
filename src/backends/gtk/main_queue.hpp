// The one FIFO through which every other thread hands work to the GTK main
// thread. A GLib idle source works it off; the source may recurse, so a
// closure that runs a modal dialog does not stall the closures behind it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/main_thread.hpp"

namespace selka::backends::gtk {

class MainQueue final : public shell::MainThread, public std::enable_shared_from_this<MainQueue> {
 public:

  // Makes the calling thread (the one running the default main context) the
  // main thread.
  void bind_current_thread();
  bool on_main_thread() const;
  bool is_main_thread() const override { return on_main_thread(); }
  bool loop_ended() const override { return closed(); }

  // Queues the task; false once the loop has ended. Tasks posted before the
  // loop starts run once it does.
  bool post(Task task) override;

  // The loop has ended: later posts fail and the queued tasks are dropped
  // unrun, so that threads waiting on them wake up.
  void close();
  bool closed() const;

 private:
  static int dispatch(void* data);
  void schedule_locked();

  mutable std::mutex m_;
  std::deque<Task> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::atomic<std::thread::id> main_{};
};

}  // namespace selka::backends::gtk
