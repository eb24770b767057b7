/*
 * Backs the calendar interfaces with two systems: one that always denies and lists nothing, and an
 * in-process simulator. The simulator keeps all its state under one mutex, and each SimStore
 * shares ownership of it and reads that state. Access answers and change notifications run on the
 * simulator's own system thread. Tests drive the other side through the setters, fail_next,
 * answer_prompts and post_change.
 */
#include "platform/calendars/calendars.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/system_thread.hpp"

namespace selka::platform::calendars {

namespace {

// Answers every access request with false at once, on the caller's thread, and lists no calendars
// or events.
class NoAccessStore final : public Store {
 public:
  void request_full_access(GrantedHandler handler) override { handler(false); }
  void reset() override {}
  std::vector<Calendar> calendars() override { return {}; }
  std::optional<Calendar> calendar_with_identifier(const std::string&) override { return std::nullopt; }
  std::vector<Event> events_matching(double, double, const std::vector<Calendar>&) override { return {}; }
};

}  // namespace

// ---- no access ------------------------------------------------------------------

std::int64_t NoAccessCalendars::authorization_status() { return DENIED; }
std::unique_ptr<Store> NoAccessCalendars::new_store() { return std::make_unique<NoAccessStore>(); }
// Nothing ever changes, so nothing is ever reported.
ObserverToken NoAccessCalendars::observe_changes(std::function<void()>) { return std::make_shared<int>(0); }

// ---- simulator ------------------------------------------------------------------

struct SimulatedCalendars::Observer {
  // Held only by the token observe_changes returns; the simulator keeps a weak pointer, so
  // dropping the token unregisters the handler.
  std::function<void()> handler;
};

class SimulatedCalendars::SimStore final : public Store {
 public:
  explicit SimStore(std::shared_ptr<SimulatedCalendars> sim) : sim_(std::move(sim)) {}

  void request_full_access(GrantedHandler handler) override {
    // Checked before locking because maybe_fail takes the same non-recursive mutex; a thrown
    // failure leaves requests_ uncounted.
    sim_->maybe_fail("request");
    std::unique_lock lock(sim_->m_);
    ++sim_->requests_;
    // Any decided status skips the prompt, but only full access counts as granted: restricted,
    // denied or write-only all answer false.
    if (sim_->status_ != NOT_DETERMINED) {
      // Decided before: the system answers without asking.
      const bool granted = sim_->status_ == FULL_ACCESS;
      // The mutex is released before the handler is handed to the system thread, where it runs
      // rather than inline.
      lock.unlock();
      sim_->thread_->post([h = std::move(handler), granted]() mutable { h(granted); });
      return;
    }
    switch (sim_->prompt_) {
      case Prompt::Grant:
      case Prompt::Deny: {
        const bool granted = sim_->prompt_ == Prompt::Grant;
        sim_->status_ = granted ? FULL_ACCESS : DENIED;
        lock.unlock();
        sim_->thread_->post([h = std::move(handler), granted]() mutable { h(granted); });
        return;
      }
      case Prompt::Later:
      case Prompt::Never:
        // These wait in pending_ until answer_prompts hands all of them out.
        sim_->pending_.push_back(std::move(handler));
        return;
      case Prompt::Drop:
        lock.unlock();
        // Moving the handler out and dropping it destroys it on the system thread without calling
        // it.
        sim_->thread_->post([h = std::move(handler)]() mutable { auto released = std::move(h); });
        return;
    }
  }

  void reset() override { sim_->maybe_fail("reset"); }

  std::vector<Calendar> calendars() override {
    sim_->maybe_fail("calendars");
    std::lock_guard lock(sim_->m_);
    return sim_->calendars_;
  }

  std::optional<Calendar> calendar_with_identifier(const std::string& id) override {
    sim_->maybe_fail("calendar_with_identifier");
    std::lock_guard lock(sim_->m_);
    for (const auto& c : sim_->calendars_)
      if (c.id == id) return c;
    return std::nullopt;
  }

  std::vector<Event> events_matching(double start, double end, const std::vector<Calendar>& in) override {
    sim_->maybe_fail("events");
    std::lock_guard lock(sim_->m_);
    std::vector<Event> out;
    for (const auto& e : sim_->events_) {
      // An event that lost its calendar still comes back, as stores do.
      const bool listed = !e.calendar_id || std::ranges::any_of(in, [&](const Calendar& c) { return c.id == *e.calendar_id; });
      // All-day and zero-length events count from their start.
      const bool overlaps = e.start < end && (e.end > start || e.start >= start);
      // Example: a zero-length event at 10 with the window [10, 20) passes, since 10 < 20 and 10
      // >= 10. An event over [0, 10) fails both end > 10 and start >= 10, so an event ending where
      // the window starts is left out.
      if (listed && overlaps) out.push_back(e);
    }
    return out;
  }

 private:
  std::shared_ptr<SimulatedCalendars> sim_;
};

SimulatedCalendars::SimulatedCalendars() : thread_(std::make_unique<SystemThread>()) {}
// Defined here, where SystemThread is a complete type, so the unique_ptr member can destroy it.
SimulatedCalendars::~SimulatedCalendars() = default;

std::int64_t SimulatedCalendars::authorization_status() {
  std::lock_guard lock(m_);
  return status_;
}

// shared_from_this needs the simulator to be owned by a shared_ptr already, else it throws
// std::bad_weak_ptr.
std::unique_ptr<Store> SimulatedCalendars::new_store() { return std::make_unique<SimStore>(shared_from_this()); }

ObserverToken SimulatedCalendars::observe_changes(std::function<void()> handler) {
  auto observer = std::make_shared<Observer>(Observer{std::move(handler)});
  std::lock_guard lock(m_);
  std::erase_if(observers_, [](const auto& w) { return w.expired(); });
  observers_.push_back(observer);
  return observer;
}

void SimulatedCalendars::set_status(std::int64_t status) {
  std::lock_guard lock(m_);
  status_ = status;
}

void SimulatedCalendars::set_prompt(Prompt prompt) {
  std::lock_guard lock(m_);
  prompt_ = prompt;
}

void SimulatedCalendars::set_calendars(std::vector<Calendar> calendars) {
  std::lock_guard lock(m_);
  calendars_ = std::move(calendars);
}

void SimulatedCalendars::set_events(std::vector<Event> events) {
  std::lock_guard lock(m_);
  events_ = std::move(events);
}

void SimulatedCalendars::fail_next(std::string operation) {
  std::lock_guard lock(m_);
  fail_next_ = std::move(operation);
}

void SimulatedCalendars::maybe_fail(const std::string& operation) {
  std::lock_guard lock(m_);
  if (fail_next_ == operation) {
    fail_next_.reset();
    // Cleared before throwing, so only one matching call fails.
    throw std::runtime_error("the calendar store failed inside " + operation);
  }
}

std::size_t SimulatedCalendars::answer_prompts(bool granted) {
  std::vector<GrantedHandler> waiting;
  {
    std::lock_guard lock(m_);
    // Requests that arrive while these are being posted land in the fresh pending_ and wait for
    // the next call.
    waiting.swap(pending_);
    if (!waiting.empty()) status_ = granted ? FULL_ACCESS : DENIED;
  }
  const std::size_t n = waiting.size();
  for (auto& h : waiting) thread_->post([h = std::move(h), granted]() mutable { h(granted); });
  return n;
}

void SimulatedCalendars::post_change() {
  std::vector<std::shared_ptr<Observer>> live;
  {
    std::lock_guard lock(m_);
    for (const auto& w : observers_)
      if (auto o = w.lock()) live.push_back(std::move(o));
  }
  // The strong references keep each observer alive while its handler runs, even if its token is
  // dropped meanwhile. The mutex is not held, so handlers may call back into the simulator.
  // Capturing live by reference holds because this call waits for the handlers.
  thread_->post_and_wait([&live] {
    for (const auto& o : live) o->handler();
  });
}

std::size_t SimulatedCalendars::observer_count() {
  std::lock_guard lock(m_);
  return static_cast<std::size_t>(std::ranges::count_if(observers_, [](const auto& w) { return !w.expired(); }));
}

std::size_t SimulatedCalendars::pending_prompts() {
  std::lock_guard lock(m_);
  return pending_.size();
}

std::size_t SimulatedCalendars::requests() {
  std::lock_guard lock(m_);
  return requests_;
}

}  // namespace selka::platform::calendars
