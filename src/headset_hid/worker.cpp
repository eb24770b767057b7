/*
 * Runs headset jobs on one detached thread fed by a mutex-and-condition-variable queue.
 * spawn_headset_worker makes the shared JobQueue and passes a closure to the ThreadStart. On the
 * thread, that closure runs startup and then pops and runs jobs until the queue is closed.
 * start_detached_thread moves the name and body onto the heap, and run_thread takes ownership of
 * them. headset_worker keeps the first outcome for the rest of the process.
 */
#include "headset_hid/worker.hpp"

#include <pthread.h>

#include <cerrno>
#include <fmt/format.h>

#include "headset_hid/devices.hpp"
#include "util/os_error.hpp"

namespace selka::headset_hid {

bool JobQueue::push(HeadsetJob job) {
  {
    std::lock_guard lock(m_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  // Notified after the lock is released, so the woken popper does not block on the mutex at once.
  cv_.notify_one();
  return true;
}

std::optional<HeadsetJob> JobQueue::pop() {
  std::unique_lock lock(m_);
  // The predicate covers spurious wake-ups and a close that happens before this call.
  cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  // An empty queue after waking can only mean closed.
  if (jobs_.empty()) return std::nullopt;
  HeadsetJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close() {
  // Swapped out under the lock; the jobs are destroyed when this function returns.
  std::deque<HeadsetJob> dropped;  // their reply senders close outside the lock
  {
    std::lock_guard lock(m_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
}

namespace {

struct ThreadBody {
  std::string name;
  std::move_only_function<void()> body;
};

void* run_thread(void* raw) {
  // Owns the body from here, so it is freed however the body ends.
  std::unique_ptr<ThreadBody> t(static_cast<ThreadBody*>(raw));
  if (!t->name.empty()) pthread_setname_np(pthread_self(), t->name.c_str());
  try {
    t->body();
  } catch (...) {
    // A thread of ours never takes the process down with it.
  }
  return nullptr;
}

}  // namespace

int start_detached_thread(const char* name, std::move_only_function<void()> body) {
  auto t = std::make_unique<ThreadBody>(ThreadBody{name ? name : "", std::move(body)});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  int rc = pthread_create(&thread, &attr, run_thread, t.get());
  pthread_attr_destroy(&attr);
  // On failure t still owns the body and frees it; on success run_thread does.
  if (rc == 0) (void)t.release();
  return rc;
}

WorkerOutcome spawn_headset_worker(std::move_only_function<void()> startup, const ThreadStart& start) {
  auto queue = std::make_shared<JobQueue>();
  int rc = 0;
  try {
    rc = start("selka-headset", [queue, startup = std::move(startup)]() mutable {
      try {
        startup();
      } catch (...) {
      }
      while (auto job = queue->pop()) {
        try {
          (*job)();
        } catch (...) {
          // The job's reply sender is gone with it: its command answers
          // "Headset task did not finish"; the next job runs as usual.
        }
      }
      queue->close();
    });
  } catch (const std::bad_alloc&) {
    // Allocating the thread body or copying the closure can throw; the error is reported as an
    // error number like any other start failure.
    rc = ENOMEM;
  }
  if (rc != 0) return fail(fmt::format("Could not start the headset worker: {}", util::os_error_text(rc)));
  return queue;
}

const WorkerOutcome& headset_worker() {
  // A function-local static, so the first call starts the worker even when several threads call at
  // once.
  static const WorkerOutcome worker = spawn_headset_worker(clear_stale_event_system_suppression);
  return worker;
}

}  // namespace selka::headset_hid
