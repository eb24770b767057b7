/*
 * Other threads hand work to the GTK main thread through this queue. post appends a task under the
 * mutex. If no idle source is pending, it attaches one, and that source's dispatch pops and runs
 * tasks one at a time, at most kBatch per turn. The source keeps the queue alive through a heap
 * shared_ptr, which is deleted when the source goes. close marks the queue closed and drops the
 * waiting tasks, after which posts fail and the next dispatch removes the source.
 */
#include "backends/gtk/main_queue.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>

#include "glib/gobject_ptr.hpp"

namespace selka::backends::gtk {

namespace {
// Tasks run per dispatch before GTK gets its turn again (input, drawing).
constexpr int kBatch = 64;
}  // namespace

void MainQueue::bind_current_thread() { main_ = std::this_thread::get_id(); }

bool MainQueue::on_main_thread() const { return main_.load() == std::this_thread::get_id(); }

bool MainQueue::post(Task task) {
  std::lock_guard lock(m_);
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  // scheduled_ means one idle source serves all posts until it finds the queue empty, so later
  // posts only append.
  schedule_locked();
  return true;
}

void MainQueue::schedule_locked() {
  if (scheduled_) return;
  scheduled_ = true;
  const glib::SourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  // Recursion lets a task that runs a nested main loop see this same source dispatch the tasks
  // behind it.
  g_source_set_can_recurse(source.get(), TRUE);
  auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
  g_source_set_callback(source.get(), &MainQueue::dispatch, keep,
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  g_source_attach(source.get(), nullptr);  // the context holds it from here
}

int MainQueue::dispatch(void* data) {
  MainQueue& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
  for (int i = 0; i < kBatch; ++i) {
    Task task;
    {
      std::lock_guard lock(self.m_);
      // scheduled_ is cleared under the same lock post checks, so a racing post either lands
      // before this check or attaches a new source.
      if (self.tasks_.empty() || self.closed_) {
        self.scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(self.tasks_.front());
      self.tasks_.pop_front();
    }
    // The task runs outside the lock so it can post again without deadlock; exceptions are logged
    // so they never unwind into GLib.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "selka: a main-thread task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "selka: a main-thread task failed\n");
    }
  }
  return G_SOURCE_CONTINUE;
}

void MainQueue::close() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  // Destroyed here, outside the lock: a dropped task's channel wakes its waiter.
}

bool MainQueue::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

}  // namespace selka::backends::gtk
