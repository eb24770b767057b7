// The real clock (steady timers on the runtime's io_contexts) and the
// process-wide clock selection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/runtime.hpp"

namespace selka::runtime {
namespace {

namespace asio = boost::asio;

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  TimerId call_after(Duration after, std::move_only_function<void()> fn) override {
    // On the caller's lane, if it runs one: the call that arms a deadline
    // usually cancels it too, and neither then wakes another thread.
    auto timer = std::make_shared<asio::steady_timer>(io_here(), after);
    TimerId id;
    {
      std::lock_guard lock(m_);
      id = ++next_id_;
      timers_.emplace(id, Entry{timer, std::move(fn)});
    }
    timer->async_wait([this, id](const boost::system::error_code&) { fire(id); });
    return id;
  }

  bool cancel(TimerId id) override {
    std::shared_ptr<asio::steady_timer> timer;
    std::move_only_function<void()> fn;  // destroyed outside the lock
    {
      std::lock_guard lock(m_);
      auto it = timers_.find(id);
      if (it == timers_.end()) return false;
      timer = std::move(it->second.timer);
      fn = std::move(it->second.fn);
      timers_.erase(it);
    }
    // The handler may already be queued; it finds no entry and does nothing.
    // A worker that cancels runs the cancel itself once its task is done,
    // instead of waking another worker for it.
    asio::defer(timer->get_executor(), [timer] { timer->cancel(); });
    return true;
  }

  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }

 private:
  struct Entry {
    std::shared_ptr<asio::steady_timer> timer;
    std::move_only_function<void()> fn;
  };

  // Whoever removes the entry first decides: fire() runs it, cancel() drops it.
  void fire(TimerId id) {
    std::move_only_function<void()> fn;
    {
      std::lock_guard lock(m_);
      auto it = timers_.find(id);
      if (it == timers_.end()) return;
      fn = std::move(it->second.fn);
      timers_.erase(it);
    }
    try {
      fn();
    } catch (...) {
      // Nobody waits on a timer's result.
    }
  }

  std::mutex m_;
  TimerId next_id_ = 0;
  std::unordered_map<TimerId, Entry> timers_;
};

std::mutex g_clock_mutex;
// Never freed, like the clocks themselves: threads may ask for the clock
// while the process exits.
auto* g_clock = new std::shared_ptr<Clock>;  // guarded by g_clock_mutex
// Every clock ever installed stays alive: a thread that read clock() just
// before a test swapped it keeps a valid reference.
std::vector<std::shared_ptr<Clock>>* g_retired = new std::vector<std::shared_ptr<Clock>>;

Clock& steady_clock_instance() {
  static auto* c = new SteadyClock;  // never freed: timers may fire during exit
  return *c;
}

}  // namespace

Clock& clock() {
  std::lock_guard lock(g_clock_mutex);
  if (*g_clock) return **g_clock;
  return steady_clock_instance();
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lock(g_clock_mutex);
  if (*g_clock) g_retired->push_back(*g_clock);
  *g_clock = std::move(c);
}

}  // namespace selka::runtime
