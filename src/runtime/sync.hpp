// One-shot channels and poisonable locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace selka::runtime {

// ---- one-shot channel -------------------------------------------------------
// The receiver wakes with the value, or as closed (nullopt) when the sender is
// dropped unsent. A value that arrives after a waiter gave up stays in the
// channel: try_take() still returns it.

template <class T>
class OneshotState {
 public:
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;
  std::move_only_function<void(std::optional<T>)> on_ready;  // for async waiters
};

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) { close(); s_ = std::move(o.s_); }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T v) {
    if (!s_) return false;
    std::move_only_function<void(std::optional<T>)> cb;
    {
      std::lock_guard lock(s_->m);
      if (s_->closed || s_->value) return false;
      if (s_->on_ready) {
        cb = std::move(s_->on_ready);
        s_->closed = true;
      } else {
        s_->value = std::move(v);
      }
    }
    s_->cv.notify_all();
    s_.reset();
    if (cb) cb(std::optional<T>(std::move(v)));
    return true;
  }

 private:
  void close() {
    if (!s_) return;
    std::move_only_function<void(std::optional<T>)> cb;
    {
      std::lock_guard lock(s_->m);
      if (!s_->value && !s_->closed) {
        s_->closed = true;
        cb = std::move(s_->on_ready);
      }
    }
    s_->cv.notify_all();
    s_.reset();
    if (cb) cb(std::nullopt);
  }
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver;

template <class T>
std::optional<T> wait_until_clock(OneshotReceiver<T>& rx, Duration d, bool* timed_out = nullptr);

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) { drop(); s_ = std::move(o.s_); }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // Blocks until a value arrives or the sender is dropped.
  std::optional<T> wait() {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->value.has_value() || s_->closed; });
    return take(lock);
  }
  // Blocks at most for d of real time; nullopt on time-out or close. Waits
  // that a test must drive use wait_until_clock() instead.
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> d, bool* timed_out = nullptr) {
    std::unique_lock lock(s_->m);
    bool ready = s_->cv.wait_for(lock, d, [&] { return s_->value.has_value() || s_->closed; });
    if (timed_out) *timed_out = !ready;
    return take(lock);
  }
  // Non-blocking: the value when it has arrived.
  std::optional<T> try_take() {
    std::unique_lock lock(s_->m);
    return take(lock);
  }
  // Calls cb once with the value or nullopt (closed), on the sending thread
  // or at once when already decided. Consumes the receiver.
  void on_ready(std::move_only_function<void(std::optional<T>)> cb) && {
    std::unique_lock lock(s_->m);
    if (s_->value || s_->closed) {
      auto v = take(lock);
      s_->closed = true;
      lock.unlock();
      s_.reset();
      cb(std::move(v));
      return;
    }
    s_->on_ready = std::move(cb);
    lock.unlock();
    s_.reset();
  }

 private:
  friend std::optional<T> wait_until_clock<T>(OneshotReceiver<T>&, Duration, bool*);

  void drop() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->closed = true;
    }
    s_.reset();
  }
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    if (v) s_->closed = true;
    return v;
  }
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// Waits for the value at most d on runtime::clock(), so a virtual clock in
// tests decides when the wait gives up (its pending() counts the wait while
// it lasts). Returns the value; nullopt when the sender was dropped unsent
// (*timed_out = false) or the time ran out (*timed_out = true). A value sent
// after the time ran out stays in the channel for try_take().
template <class T>
std::optional<T> wait_until_clock(OneshotReceiver<T>& rx, Duration d, bool* timed_out) {
  auto state = rx.s_;
  auto expired = std::make_shared<bool>(false);  // guarded by state->m
  Clock& c = clock();
  TimerId timer = c.call_after(d, [state, expired] {
    {
      std::lock_guard lock(state->m);
      *expired = true;
    }
    state->cv.notify_all();
  });
  std::optional<T> v;
  bool ran_out = false;
  {
    std::unique_lock lock(state->m);
    state->cv.wait(lock, [&] { return state->value.has_value() || state->closed || *expired; });
    ran_out = !state->value.has_value() && !state->closed;
    v = rx.take(lock);
  }
  c.cancel(timer);
  if (timed_out) *timed_out = ran_out;
  return v;
}

// ---- poisonable lock ----------------------------------------------------------
// A mutex-guarded value that is marked poisoned when an exception unwinds
// through a guard. Readers decide whether to use poisoned data anyway.

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (p_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) p_->poisoned_ = true;
    }
    T& operator*() { return p_->value_; }
    T* operator->() { return &p_->value_; }
    // Whether the value was poisoned when this guard took it.
    bool poisoned() const { return was_poisoned_; }

   private:
    friend class Poisonable;
    // The flag is read only once the mutex is held, so a guard never misses
    // a poisoning by the guard that held the lock before it.
    explicit Guard(Poisonable& p)
        : p_(&p),
          lock_(p.m_),
          was_poisoned_(p.poisoned_.load()),
          exceptions_(std::uncaught_exceptions()) {}

    Poisonable* p_;
    std::unique_lock<std::mutex> lock_;
    bool was_poisoned_;
    int exceptions_;
  };

  Poisonable() = default;
  explicit Poisonable(T v) : value_(std::move(v)) {}

  // Always locks; check guard.poisoned() to know what the data went through.
  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_; }
  // Tests poison a value on purpose.
  void poison() { poisoned_ = true; }
  void clear_poison() { poisoned_ = false; }

 private:
  std::mutex m_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace selka::runtime
