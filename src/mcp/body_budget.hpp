// How many bytes of request bodies the server holds at once. A body is read
// whole into memory and then parsed, and its parsed value takes several
// times its size, so a crowd of large bodies read side by side would take
// as much memory as its clients care to send. A reader takes its body's
// size from the budget before it reads and gives it back once its answer is
// made; a reader whose size does not fit waits, in the order readers came,
// until enough has been given back, or until its wait is withdrawn (its
// time ran out, its connection was closed). Included by the server's
// sources and their tests only (Asio).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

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

  // A reader's place in the line, for withdraw().
  using Place = std::uint64_t;

  // `hand_back` runs (on the thread that gave the bytes back) each time
  // another `hand_back_every` bytes have been given back or freed: the
  // bodies and the values parsed from them are freed by then, and the
  // allocator would keep that memory for itself.
  BodyBudget(std::size_t bytes, std::size_t hand_back_every, std::function<void()> hand_back);

  // Waits for its turn and for `bytes` to fit. A size above the whole budget
  // is let in once nothing else is held, so that no size waits for ever.
  // Nothing when the wait was withdrawn first. While it waits, `place` (when
  // given) names its place; it is set before the reader first waits.
  boost::asio::awaitable<std::optional<Ticket>> take(std::size_t bytes, Place* place = nullptr);

  // The reader at `place` stops waiting and its take() gives nothing; once
  // it is let in, this does nothing. On the reader's executor.
  void withdraw(Place place);

  // Memory the budget did not hold (the bodies of the agent with the token,
  // the heads of connections that went) was freed: it counts toward the
  // next hand-back all the same. Any thread.
  void freed(std::size_t bytes);

  std::size_t held() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::size_t bytes;
    Place place;
    boost::asio::any_io_executor where;  // the waiting reader's, where it goes on
    std::move_only_function<void(bool admitted)> resume;
  };

  bool fits(std::size_t bytes) const;  // with m_ held
  void wait_in_line(Waiter waiter);
  void give_back(std::size_t bytes);
  // With m_ held: whether `bytes` more freed make a hand-back due.
  bool count_freed(std::size_t bytes);
  // With m_ held: those at the front of the line that fit now, let in.
  std::vector<Waiter> admit_from_line();
  static void resume_on_its_executor(Waiter waiter, bool admitted);

  const std::size_t total_;
  const std::size_t hand_back_every_;
  const std::function<void()> hand_back_;
  mutable std::mutex m_;
  std::size_t held_ = 0;
  std::size_t given_back_ = 0;  // since hand_back last ran
  Place next_place_ = 1;
  std::deque<Waiter> line_;
};

}  // namespace selka::mcp
