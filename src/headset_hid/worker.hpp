// The headset worker: one thread, "selka-headset", that runs every headset
// job (list, start, stop) one at a time in arrival order, after its start-up
// step. A command hands its job over and waits for the answer on the
// blocking pool, never on a thread of the async runtime.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/sync.hpp"
#include "util/result.hpp"

namespace selka::headset_hid {

// One unit of work, run once on the worker.
using HeadsetJob = std::move_only_function<void()>;

// The unbounded first-in first-out job channel.
class JobQueue {
 public:
  // False once the worker has gone (the job is dropped unrun).
  bool push(HeadsetJob job);
  // The next job, waiting for one; none once the queue is closed.
  std::optional<HeadsetJob> pop();
  // The worker has ended: later pushes fail, queued jobs are dropped.
  void close();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<HeadsetJob> jobs_;
  bool closed_ = false;
};

// The worker's start outcome: its job channel, or the start error text.
using WorkerOutcome = Result<std::shared_ptr<JobQueue>>;

// Starts a detached thread running body; name may be null (an unnamed
// thread). 0, or the system's error number when no thread could be made.
using ThreadStart = std::function<int(const char* name, std::move_only_function<void()> body)>;
int start_detached_thread(const char* name, std::move_only_function<void()> body);

// Starts the worker thread: startup runs first, then the jobs. On failure:
// "Could not start the headset worker: {os text}"; nothing escapes as an
// exception.
WorkerOutcome spawn_headset_worker(std::move_only_function<void()> startup,
                                   const ThreadStart& start = start_detached_thread);

// HEADSET_WORKER: started on first use with the start-up sweep
// (clear_stale_event_system_suppression); never replaced, so a failed start
// is never retried.
const WorkerOutcome& headset_worker();

// Runs body as one job on that worker and waits for its result. Errors of
// its own: the worker's start error, "Headset worker is unavailable",
// "Headset task did not finish".
template <class T>
Result<T> run_on_worker(const WorkerOutcome& worker, std::move_only_function<Result<T>()> body) {
  if (!worker) return fail(worker.error());
  auto [tx, rx] = runtime::oneshot<Result<T>>();
  HeadsetJob job = [body = std::move(body), tx = std::move(tx)]() mutable { (void)tx.send(body()); };
  if (!(*worker)->push(std::move(job))) return fail("Headset worker is unavailable");
  auto reply = rx.wait();
  if (!reply) return fail("Headset task did not finish");
  return std::move(*reply);
}

template <class T>
Result<T> run_on_headset_worker(std::move_only_function<Result<T>()> body) {
  return run_on_worker<T>(headset_worker(), std::move(body));
}

}  // namespace selka::headset_hid
