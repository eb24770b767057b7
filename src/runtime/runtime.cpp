// The worker pool that runs the io_context, and the blocking pool beside it.
//
// Both pools live in an object that is never freed: a thread still finishing
// a task while the process exits must not find its pool destroyed under it.
// At exit the pools stop taking work, drop what has not started, and wait a
// short while for running tasks; threads that finish are joined, a thread
// still stuck in a wait for the user is left to end with the process.

#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace selka::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long an idle blocking thread waits for more work before it ends.
constexpr auto kBlockingIdleTimeout = 10s;
// The blocking pool grows to at most this many threads; beyond it, closures
// queue until a thread is free.
constexpr std::size_t kMaxBlockingThreads = 512;
// How long process exit waits for running tasks.
constexpr auto kExitGrace = 500ms;

thread_local bool tls_pool_thread = false;
// The lane the calling thread runs, if any.
thread_local asio::io_context* tls_lane = nullptr;

// The runtime's tasks are short (waits go to the blocking pool), so a few
// workers keep up with any load; more only wake each other: a task posted
// while workers sleep wakes one of them, and a tool call posts several.
unsigned default_worker_count() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 2u, 4u);
}

// A fire-and-forget task has nobody to report to; an exception escaping it
// must not take the whole process down with it.
void run_guarded(std::move_only_function<void()>& task) {
  try {
    task();
  } catch (...) {
  }
}

class Runtime {
 public:
  explicit Runtime(unsigned workers) : workers_(workers), guard_(asio::make_work_guard(io_)) {
    std::lock_guard lock(m_);
    for (unsigned i = 0; i < workers; ++i) {
      ++live_;
      threads_.emplace_back([this] { worker_main(io_); });
    }
  }

  asio::io_context& io() { return io_; }

  asio::io_context& lane() {
    std::call_once(lanes_started_, [this] { start_lanes(); });
    return lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()].io;
  }

  void spawn_async(std::move_only_function<void()> task) {
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
    }
    // A task started on a lane stays there: it goes on after the step that
    // started it instead of waking a worker.
    asio::post(tls_lane ? *tls_lane : io_, [t = std::move(task)]() mutable { run_guarded(t); });
  }

  void spawn_blocking(std::move_only_function<void()> task) {
    std::unique_lock lock(m_);
    if (stopping_) return;  // dropping the closure breaks run_blocking's promise: no hang
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || blocking_threads_ >= kMaxBlockingThreads) {
      cv_.notify_one();
      return;
    }
    try {
      ++live_;
      ++blocking_threads_;
      threads_.emplace_back([this] { blocking_main(); });
    } catch (...) {
      --live_;
      --blocking_threads_;
      if (blocking_threads_ == 0) {
        // Nobody would ever run it: give the failure back to the caller.
        queue_.pop_back();
        throw;
      }
    }
  }

  void shutdown() {
    std::unique_lock lock(m_);
    if (stopping_) return;
    stopping_ = true;
    std::deque<std::move_only_function<void()>> dropped;
    dropped.swap(queue_);
    guard_.reset();
    io_.stop();
    for (Lane& lane : lanes_) {
      lane.guard.reset();
      lane.io.stop();
    }
    cv_.notify_all();
    // Closures that never started are destroyed outside the lock: their
    // destructors may wake waiters that spawn again.
    lock.unlock();
    dropped.clear();
    lock.lock();
    std::size_t self = tls_pool_thread ? 1 : 0;
    done_cv_.wait_for(lock, kExitGrace, [&] { return live_ <= self; });
    auto threads = std::move(threads_);
    auto finished = finished_;
    lock.unlock();
    auto me = std::this_thread::get_id();
    for (auto& t : threads) {
      if (t.get_id() == me) {
        t.detach();
      } else if (std::find(finished.begin(), finished.end(), t.get_id()) != finished.end()) {
        t.join();
      } else {
        t.detach();
      }
    }
  }

 private:
  struct Lane {
    // Run by one thread: handlers posted from it stay on it.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  };

  void start_lanes() {
    std::lock_guard lock(m_);
    // Never reallocated: a lane's io_context is handed out by reference.
    lanes_ = std::vector<Lane>(workers_);
    if (stopping_) return;
    for (Lane& lane : lanes_) {
      ++live_;
      threads_.emplace_back([this, &lane] {
        tls_lane = &lane.io;
        worker_main(lane.io);
      });
    }
  }

  void worker_main(asio::io_context& io) {
    tls_pool_thread = true;
    for (;;) {
      try {
        io.run();
        break;
      } catch (...) {
        // A handler of a library (not one of ours, which are guarded) threw;
        // keep the worker serving.
      }
    }
    finish();
  }

  void blocking_main() {
    tls_pool_thread = true;
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kBlockingIdleTimeout, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_ || !got) break;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(task);
      task = nullptr;  // captured state is released before the thread waits again
      lock.lock();
    }
    --blocking_threads_;
    retire_self(lock);
  }

  void finish() {
    std::unique_lock lock(m_);
    retire_self(lock);
  }

  // A retiring blocking thread is detached here so the thread list does not
  // grow with every burst; at exit the remaining threads are joined.
  void retire_self(std::unique_lock<std::mutex>& lock) {
    auto me = std::this_thread::get_id();
    if (!stopping_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [&](const std::thread& t) { return t.get_id() == me; });
      if (it != threads_.end()) {
        it->detach();
        threads_.erase(it);
      }
    } else {
      finished_.push_back(me);
    }
    --live_;
    done_cv_.notify_all();
    lock.unlock();
  }

  const unsigned workers_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::once_flag lanes_started_;
  std::vector<Lane> lanes_;
  std::atomic<std::size_t> next_lane_{0};

  std::mutex m_;
  std::condition_variable cv_;       // blocking pool: work or stop
  std::condition_variable done_cv_;  // exit: a thread ended
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that ended after exit began
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  std::size_t blocking_threads_ = 0;
  bool stopping_ = false;
};

std::mutex g_start_mutex;
unsigned g_worker_count = 0;
std::atomic<Runtime*> g_runtime{nullptr};

void shutdown_at_exit() {
  if (auto* rt = g_runtime.load()) rt->shutdown();
}

Runtime& runtime() {
  if (auto* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_start_mutex);
  if (auto* rt = g_runtime.load()) return *rt;
  auto* rt = new Runtime(g_worker_count ? g_worker_count : default_worker_count());
  g_runtime.store(rt, std::memory_order_release);
  std::atexit(shutdown_at_exit);
  return *rt;
}

}  // namespace

void configure_workers(unsigned count) {
  std::lock_guard lock(g_start_mutex);
  if (!g_runtime.load()) g_worker_count = std::clamp(count, 1u, 64u);
}

asio::io_context& io() { return runtime().io(); }

asio::io_context& lane() { return runtime().lane(); }

asio::io_context& io_here() { return tls_lane ? *tls_lane : io(); }

void spawn_async_task(std::move_only_function<void()> task) { runtime().spawn_async(std::move(task)); }

void spawn_blocking(std::move_only_function<void()> task) { runtime().spawn_blocking(std::move(task)); }

}  // namespace selka::runtime
