// The door's watch is an epoll set of its own, edge-triggered: a look at
// each arrival of bytes, none for bytes already looked at. It and the
// door's clock run on the acceptor's strand, where every call comes from.
#include "mcp/door.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace selka::mcp {

namespace asio = boost::asio;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Each look at a held connection reads again all it has sent, up to a
// whole head's size: its looks read this much in all at most. A head in
// more or larger pieces is read as any client's, and is the agent's once
// it has been read with the token.
constexpr std::size_t LOOK_BUDGET = 4 * MAX_HEADER_BYTES;

}  // namespace

Door::Door(asio::posix::stream_descriptor watch, const ServerLimits& limits, Owner& owner)
    : watch_(std::move(watch)),
      clock_(watch_.get_executor()),
      first_head_(limits.first_head),
      owner_(owner),
      peek_(MAX_HEADER_BYTES + 1) {}

Door::~Door() {
  for (auto* line : {&silent_, &partial_})
    for (auto& [turn, entry] : *line) ::close(entry.fd);
}

Door::Look Door::look_at(int fd) {
  const ssize_t n = ::recv(fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return {Knock::Gone};
  if (n < 0) return {errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Knock::Silent : Knock::Gone};
  const std::string_view bytes(peek_.data(), static_cast<std::size_t>(n));
  return {owner_.knock_of(bytes), bytes.size()};
}

void Door::hold(int fd, std::uint64_t turn, Look look) {
  // Bytes that came before the watch began count as an arrival.
  epoll_event watch{EPOLLIN | EPOLLRDHUP | EPOLLET, {.u64 = turn}};
  if (::epoll_ctl(watch_.native_handle(), EPOLL_CTL_ADD, fd, &watch) != 0) {
    ::close(fd);
    return;
  }
  Line& line = look.knock == Knock::Silent ? silent_ : partial_;
  line.emplace(turn, Held{fd, std::chrono::steady_clock::now() + first_head_, look.bytes, look.bytes});
  // The clock waits for nothing while the door is empty.
  if (held() == 1) clock_.cancel();
}

bool Door::give_way(Knock knock) {
  // What has come to the door meanwhile first: a held connection whose
  // head is whole now is not closed for it, one whose client went makes
  // room, and one that has sent its first bytes has less claim.
  look_at_door();
  if (owner_.below_cap()) return true;
  if (!partial_.empty()) {
    drop(partial_, partial_.begin());
    return true;
  }
  if (knock != Knock::Silent || silent_.empty()) return false;
  drop(silent_, silent_.begin());
  return true;
}

void Door::drop(Line& line, Line::iterator entry) {
  ::close(entry->second.fd);
  line.erase(entry);
  owner_.door_freed();
}

void Door::look_again(std::uint64_t turn, std::uint32_t events) {
  Line* line = &silent_;
  auto entry = silent_.find(turn);
  if (entry == silent_.end()) {
    line = &partial_;
    entry = partial_.find(turn);
    if (entry == partial_.end()) return;
  }
  Held& held = entry->second;
  Look look = (events & (EPOLLERR | EPOLLHUP)) ? Look{Knock::Gone} : look_at(held.fd);
  if (look.knock == Knock::Silent || look.knock == Knock::Partial) {
    // Its client sends no more: its head will never be whole.
    if (events & EPOLLRDHUP) look.knock = Knock::Gone;
    else if (look.bytes == held.seen) return;
  }
  switch (look.knock) {
    case Knock::Gone:
      drop(*line, entry);
      return;
    case Knock::Silent:
      return;
    case Knock::Partial:
      held.seen = look.bytes;
      held.looked += look.bytes;
      if (held.looked <= LOOK_BUDGET) {
        if (line == &silent_) partial_.insert(silent_.extract(entry));
        return;
      }
      look.knock = Knock::Other;
      break;
    case Knock::Agent:
    case Knock::Other:
      break;
  }
  const int fd = held.fd;
  line->erase(entry);
  ::epoll_ctl(watch_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
  // It keeps the place it had at the door.
  owner_.admit(fd, turn, look.knock == Knock::Agent);
}

bool Door::look_at_door() {
  std::array<epoll_event, 64> events{};
  const int n = ::epoll_wait(watch_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
  for (int i = 0; i < n && !stopping_; ++i) look_again(events[i].data.u64, events[i].events);
  return n == static_cast<int>(events.size());
}

asio::awaitable<void> Door::watch() {
  while (!stopping_) {
    if (look_at_door()) {
      co_await asio::post(watch_.get_executor(), asio::use_awaitable);
      continue;
    }
    auto [ec] = co_await watch_.async_wait(asio::posix::stream_descriptor::wait_read, nothrow);
    if (ec) co_return;
  }
}

asio::awaitable<void> Door::keep_time() {
  while (!stopping_) {
    Line* oldest = nullptr;
    for (Line* line : {&silent_, &partial_})
      if (!line->empty() && (!oldest || line->begin()->first < oldest->begin()->first)) oldest = line;
    if (oldest && oldest->begin()->second.until <= std::chrono::steady_clock::now()) {
      drop(*oldest, oldest->begin());
      continue;
    }
    clock_.expires_at(oldest ? oldest->begin()->second.until : std::chrono::steady_clock::time_point::max());
    (void)co_await clock_.async_wait(nothrow);
  }
}

void Door::close() {
  stopping_ = true;
  boost::system::error_code ignored;
  watch_.close(ignored);
  clock_.cancel();
  for (auto* line : {&silent_, &partial_}) {
    for (auto& [turn, entry] : *line) ::close(entry.fd);
    line->clear();
  }
}

}  // namespace selka::mcp
