// One-shot channels and poisonable locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace selka::runtime {

// ---- one-shot channel -------------------------------------------------------
// The receiver wakes with the value, or as closed (nullopt) when the sender is
// dropped unsent.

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
    auto state = std::move(s_);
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
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->closed = true;
  }

  // Blocks until a value arrives or the sender is dropped.
  std::optional<T> wait() {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->value.has_value() || s_->closed; });
    return take(lock);
  }
  // Blocks at most for d of real time; nullopt on time-out or close.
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

// ---- poisonable lock ----------------------------------------------------------
// A mutex-guarded value that is marked poisoned when an exception unwinds
// through a guard. Readers decide whether to use poisoned data anyway.

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Poisonable& p, bool was_poisoned)
        : p_(&p), lock_(p.m_), was_poisoned_(was_poisoned), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (p_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) p_->poisoned_ = true;
    }
    T& operator*() { return p_->value_; }
    T* operator->() { return &p_->value_; }
    // Whether the value was poisoned when this guard took it.
    bool poisoned() const { return was_poisoned_; }

   private:
    Poisonable* p_;
    std::unique_lock<std::mutex> lock_;
    bool was_poisoned_;
    int exceptions_;
  };

  Poisonable() = default;
  explicit Poisonable(T v) : value_(std::move(v)) {}

  // Always locks; check guard.poisoned() to know what the data went through.
  Guard lock() {
    Guard g(*this, false);
    if (poisoned_) g = Guard(std::move(g), true);
    return g;
  }
  bool is_poisoned() const { return poisoned_; }
  // Tests poison a value on purpose.
  void poison() { poisoned_ = true; }
  void clear_poison() { poisoned_ = false; }

 private:
  friend class Guard;
  std::mutex m_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace selka::runtime
