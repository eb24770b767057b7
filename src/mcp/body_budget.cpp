#include "mcp/body_budget.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace selka::mcp {

BodyBudget::Ticket::Ticket(Ticket&& o) noexcept
    : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}

BodyBudget::Ticket& BodyBudget::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    give_back();
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

BodyBudget::Ticket::~Ticket() { give_back(); }

void BodyBudget::Ticket::give_back() {
  if (budget_) std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0));
}

BodyBudget::BodyBudget(std::size_t bytes, std::size_t hand_back_every, std::function<void()> hand_back)
    : total_(bytes), hand_back_every_(hand_back_every), hand_back_(std::move(hand_back)) {}

bool BodyBudget::fits(std::size_t bytes) const { return held_ == 0 || held_ + bytes <= total_; }

boost::asio::awaitable<BodyBudget::Ticket> BodyBudget::take(std::size_t bytes) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(m_);
    if (line_.empty() && fits(bytes)) {
      held_ += bytes;
      co_return Ticket(std::move(self), bytes);
    }
  }
  // Held for this reader by whoever lets it in.
  boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [this](auto resume, std::size_t n, boost::asio::any_io_executor where) {
        wait_in_line(Waiter{n, boost::asio::get_associated_executor(resume, where),
                            [resume = std::move(resume)]() mutable { std::move(resume)(); }});
      },
      boost::asio::use_awaitable, bytes, std::move(here));
  co_return Ticket(std::move(self), bytes);
}

void BodyBudget::wait_in_line(Waiter waiter) {
  {
    std::lock_guard lock(m_);
    // What was given back since take() looked is seen here, under the lock
    // that give_back() takes too: no reader waits for bytes already free.
    if (!line_.empty() || !fits(waiter.bytes)) {
      line_.push_back(std::move(waiter));
      return;
    }
    held_ += waiter.bytes;
  }
  boost::asio::post(waiter.where, std::move(waiter.resume));
}

void BodyBudget::give_back(std::size_t bytes) {
  std::vector<Waiter> admitted;
  bool hand_back = false;
  {
    std::lock_guard lock(m_);
    held_ -= bytes;
    given_back_ += bytes;
    while (!line_.empty() && fits(line_.front().bytes)) {
      held_ += line_.front().bytes;
      admitted.push_back(std::move(line_.front()));
      line_.pop_front();
    }
    if (given_back_ >= hand_back_every_ && hand_back_) {
      given_back_ = 0;
      hand_back = true;
    }
  }
  // Each goes on on its own executor, never inside the caller's step.
  for (Waiter& waiter : admitted) boost::asio::post(waiter.where, std::move(waiter.resume));
  if (hand_back) hand_back_();
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(m_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(m_);
  return line_.size();
}

}  // namespace selka::mcp
