// How many bytes of request bodies the server holds at once. A body is read
// whole into memory and then parsed, and its parsed value takes several
// times its size, so a crowd of large bodies read side by side would take
// as much memory as its clients care to send. A reader takes its body's
// size from the budget before it reads and gives it back once its answer is
// made; a reader whose size does not fit waits, in the order readers came,
// until enough has been given back. Included by the server's sources and
// their tests only (Asio).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace selka::mcp {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // The bytes a reader holds; given back when it goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    Ticket(std::shared_ptr<BodyBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    void give_back();

    std::shared_ptr<BodyBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // `hand_back` runs (on the thread that gave the bytes back) each time
  // another `hand_back_every` bytes have been given back: the bodies and
  // the values parsed from them are freed by then, and the allocator would
  // keep that memory for itself.
  BodyBudget(std::size_t bytes, std::size_t hand_back_every, std::function<void()> hand_back);

  // Waits for its turn and for `bytes` to fit. A size above the whole budget
  // is let in once nothing else is held, so that no size waits for ever.
  boost::asio::awaitable<Ticket> take(std::size_t bytes);

  std::size_t held() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::size_t bytes;
    boost::asio::any_io_executor where;  // the waiting reader's, where it goes on
    std::move_only_function<void()> resume;
  };

  bool fits(std::size_t bytes) const;  // with m_ held
  void wait_in_line(Waiter waiter);
  void give_back(std::size_t bytes);

  const std::size_t total_;
  const std::size_t hand_back_every_;
  const std::function<void()> hand_back_;
  mutable std::mutex m_;
  std::size_t held_ = 0;
  std::size_t given_back_ = 0;  // since hand_back last ran
  std::deque<Waiter> line_;
};

}  // namespace selka::mcp
