/*
 * Admits request-body readers against a byte budget, in strict arrival order. take() grants at
 * once when no one waits and the size fits; otherwise it hands a Waiter holding the coroutine's
 * completion to wait_in_line(). give_back() and withdraw() let in the front of the line, and each
 * reader is resumed by a post to its own executor once the mutex is released. A Ticket carries the
 * admitted bytes and a shared owner of the budget, and returns both when destroyed. held_, line_
 * and given_back_ change only under m_, and hand_back_ runs outside it.
 */
#include "mcp/body_budget.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <utility>
#include <vector>

namespace selka::mcp {

// The moved-from ticket is left with no budget and zero bytes, so its destructor returns nothing.
BodyBudget::Ticket::Ticket(Ticket&& o) noexcept
    : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}

BodyBudget::Ticket& BodyBudget::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    // The bytes this ticket already held go back first; without this they would be lost when it
    // takes over o's.
    give_back();
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

BodyBudget::Ticket::~Ticket() { give_back(); }

void BodyBudget::Ticket::give_back() {
  // budget_ is cleared before the call, so a second give_back() or the destructor after a move
  // does nothing.
  if (budget_) std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0));
}

BodyBudget::BodyBudget(std::size_t bytes, std::size_t hand_back_every, std::function<void()> hand_back)
    : total_(bytes), hand_back_every_(hand_back_every), hand_back_(std::move(hand_back)) {}

// When nothing is held, any size fits, so an oversized body goes in alone. With total 10, 50 bytes
// fit at held 0, while 7 bytes at held 4 make 11 and wait.
bool BodyBudget::fits(std::size_t bytes) const { return held_ == 0 || held_ + bytes <= total_; }

boost::asio::awaitable<std::optional<BodyBudget::Ticket>> BodyBudget::take(std::size_t bytes, Place* place) {
  // Keeps the budget alive while this coroutine is suspended and for the Ticket it returns.
  auto self = shared_from_this();
  Place mine = 0;
  {
    std::lock_guard lock(m_);
    // Going straight in only when the line is empty keeps a later small reader from passing one
    // already waiting.
    if (line_.empty() && fits(bytes)) {
      held_ += bytes;
      co_return Ticket(std::move(self), bytes);
    }
    // Places count from 1, leaving 0 to mean that the reader is not in the line.
    mine = next_place_++;
  }
  // Nothing runs on this executor between here and the reader's entry into
  // the line: a withdrawal from it finds the reader there.
  if (place) *place = mine;
  boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  // Held for this reader by whoever lets it in.
  const bool admitted = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      [this](auto resume, std::size_t n, Place p, boost::asio::any_io_executor where) {
        // The completion handler becomes the Waiter's resume, bound to this coroutine's executor;
        // whoever admits the reader has already added its bytes to held_.
        wait_in_line(Waiter{n, p, boost::asio::get_associated_executor(resume, where),
                            [resume = std::move(resume)](bool in) mutable { std::move(resume)(in); }});
      },
      boost::asio::use_awaitable, bytes, mine, std::move(here));
  if (place) *place = 0;
  // Withdrawn readers had no bytes added, so no Ticket may give any back.
  if (!admitted) co_return std::nullopt;
  co_return Ticket(std::move(self), bytes);
}

void BodyBudget::resume_on_its_executor(Waiter waiter, bool admitted) {
  // Each goes on on its own executor, never inside the caller's step.
  boost::asio::post(waiter.where,
                    [resume = std::move(waiter.resume), admitted]() mutable { std::move(resume)(admitted); });
}

void BodyBudget::wait_in_line(Waiter waiter) {
  {
    std::lock_guard lock(m_);
    // What was given back since take() looked is seen here, under the lock
    // that give_back() takes too: no reader waits for bytes already free.
    if (!line_.empty() || !fits(waiter.bytes)) {
      // Queued at the back, because admit_from_line() lets readers in only from the front.
      line_.push_back(std::move(waiter));
      return;
    }
    held_ += waiter.bytes;
  }
  resume_on_its_executor(std::move(waiter), true);
}

std::vector<BodyBudget::Waiter> BodyBudget::admit_from_line() {
  std::vector<Waiter> admitted;
  // Stops at the first reader that does not fit, even when smaller ones behind would fit. With
  // total 10 and held 0, a line of 6, 5, 1 lets in 6 and leaves 5 and 1 waiting.
  while (!line_.empty() && fits(line_.front().bytes)) {
    held_ += line_.front().bytes;
    admitted.push_back(std::move(line_.front()));
    line_.pop_front();
  }
  return admitted;
}

void BodyBudget::withdraw(Place place) {
  std::optional<Waiter> gone;
  std::vector<Waiter> admitted;
  {
    std::lock_guard lock(m_);
    const auto it = std::find_if(line_.begin(), line_.end(), [&](const Waiter& w) { return w.place == place; });
    // Not found means the reader was already let in or withdrawn; an admission stands.
    if (it == line_.end()) return;
    gone.emplace(std::move(*it));
    line_.erase(it);
    // The one that went may have been what kept those behind it waiting.
    admitted = admit_from_line();
  }
  resume_on_its_executor(std::move(*gone), false);
  for (Waiter& waiter : admitted) resume_on_its_executor(std::move(waiter), true);
}

bool BodyBudget::count_freed(std::size_t bytes) {
  given_back_ += bytes;
  // Without hand_back_ the count only grows. When a hand-back is due, the count restarts at zero
  // and drops the excess: with every 100, freeing 60 then 50 reaches 110 and resets to 0.
  if (given_back_ < hand_back_every_ || !hand_back_) return false;
  given_back_ = 0;
  return true;
}

void BodyBudget::freed(std::size_t bytes) {
  bool hand_back = false;
  {
    std::lock_guard lock(m_);
    hand_back = count_freed(bytes);
  }
  // Run after the lock is released, so a hand_back_ that calls held() or waiting() does not lock
  // m_ twice.
  if (hand_back) hand_back_();
}

void BodyBudget::give_back(std::size_t bytes) {
  std::vector<Waiter> admitted;
  bool hand_back = false;
  {
    std::lock_guard lock(m_);
    // Bytes given back count both toward admitting waiters and toward the next hand-back.
    held_ -= bytes;
    admitted = admit_from_line();
    hand_back = count_freed(bytes);
  }
  for (Waiter& waiter : admitted) resume_on_its_executor(std::move(waiter), true);
  if (hand_back) hand_back_();
}

std::size_t BodyBudget::held() const {
  // A snapshot that may change as soon as the lock is released.
  std::lock_guard lock(m_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(m_);
  return line_.size();
}

}  // namespace selka::mcp
