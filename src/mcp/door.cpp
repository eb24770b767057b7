// The door's watch is an epoll set of its own, edge-triggered: a look at
// each arrival of bytes, none for bytes already looked at. The watch, the
// clock and every held connection live on the door's strand; the acceptor
// takes its first look on its own and hands the newcomers over in runs,
// and the door goes on from where that look left off.
//
// A look reads only what is new where the system can peek past an offset
// (SO_PEEK_OFF on TCP, Linux 6.10 and later), and the end of a head is
// searched for in the new bytes alone: the whole head is read once more
// only when it is there, to be judged. The offset is set once bytes come
// after the first look, which most held connections never send. Where the
// system cannot, each look
// reads again all that has come, and a connection whose looks have read
// LOOK_BUDGET goes to a lane to be read as any client's.
#include "mcp/door.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace selka::mcp {

namespace asio = boost::asio;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Where each look reads again all that has come: its looks read this much
// in all at most. A head in more or larger pieces is read as any client's,
// and is the agent's once it has been read with the token.
constexpr std::size_t LOOK_BUDGET = 4 * MAX_HEADER_BYTES;

// Rounds of 64 arrivals the door looks at, at most, before a held
// connection gives way.
constexpr int LOOK_ROUNDS_FOR_A_CLAIM = 64;

void set_option(int fd, int level, int name, int value) { (void)::setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

std::optional<std::size_t> HeadEnd::feed(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (c != '\n') {
      carriage_return_only_ = line_ == 0 && c == '\r';
      ++line_;
      continue;
    }
    const bool empty = line_ == 0 || carriage_return_only_;
    line_ = 0;
    carriage_return_only_ = false;
    if (!request_line_) {
      request_line_ = !empty;
      continue;
    }
    if (empty) return at + 1;
  }
  return std::nullopt;
}

Door::Door(asio::posix::stream_descriptor watch, const ServerLimits& limits, Owner& owner)
    : watch_(std::move(watch)),
      clock_(watch_.get_executor()),
      limits_(limits),
      owner_(owner),
      first_peek_(MAX_HEADER_BYTES + 1),
      peek_(MAX_HEADER_BYTES + 1) {}

Door::~Door() {
  for (auto* line : {&silent_, &settled_, &partial_})
    for (auto& [turn, entry] : *line) ::close(entry.fd);
}

Door::Look Door::first_look(int fd) {
  const ssize_t n = ::recv(fd, first_peek_.data(), first_peek_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return {Knock::Gone};
  if (n < 0) return {errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Knock::Silent : Knock::Gone};
  const std::string_view bytes(first_peek_.data(), static_cast<std::size_t>(n));
  Look look{Knock::Partial, bytes.size()};
  if (const auto end = look.end.feed(bytes)) return {owner_.knock_of(bytes.substr(0, *end)), bytes.size()};
  if (bytes.size() > MAX_HEADER_BYTES) return {Knock::Other, bytes.size()};
  return look;
}

void Door::arrive(const std::vector<Arrival>& arrivals) {
  in_a_run_ = true;
  for (const Arrival& arrival : arrivals) arrive(arrival);
  in_a_run_ = false;
  if (std::exchange(freed_in_the_run_, false)) owner_.door_freed();
}

void Door::arrive(const Arrival& arrival) {
  const auto [fd, turn, look] = arrival;
  // Counted among those on their way until it is held or closed.
  struct Arrived {
    std::atomic<std::size_t>& coming;
    ~Arrived() { coming.fetch_sub(1, std::memory_order_relaxed); }
  } arrived{coming_};
  const auto close_it = [&] {
    ::close(fd);
    freed();
  };
  if (stopping_) {
    close_it();
    return;
  }
  if (!owner_.below_cap() && !give_way(look.knock)) {
    close_it();
    return;
  }
  if (look.knock == Knock::Other) {
    owner_.admit(fd, turn, false);
    return;
  }
  hold(fd, turn, look);
}

void Door::freed() {
  if (in_a_run_)
    freed_in_the_run_ = true;
  else
    owner_.door_freed();
}

void Door::make_room() {
  if (!stopping_ && !owner_.below_cap()) (void)give_way(Knock::Agent);
}

void Door::hold(int fd, std::uint64_t turn, const Look& look) {
  // Urgent data counts as an arrival too: a look stops at its mark. Bytes
  // already in, those of the first look among them, are an arrival at
  // once: the watch looks at what came after the first look.
  epoll_event watch{EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET, {.u64 = turn}};
  if (::epoll_ctl(watch_.native_handle(), EPOLL_CTL_ADD, fd, &watch) != 0) {
    ::close(fd);
    freed();
    return;
  }
  const auto now = Clock::now();
  // Until the idle limit, as a connection on a lane waits for its request;
  // from its first bytes, the time a head has on a lane.
  const bool sent = look.bytes > 0;
  auto [entry, added] = (sent ? partial_ : silent_)
                            .emplace(turn, Held{.fd = fd,
                                                .since = now,
                                                .seen = look.bytes,
                                                .looked = look.bytes,
                                                .end = look.end});
  placed_.fetch_add(1, std::memory_order_relaxed);
  set_until(turn, entry->second, now + (sent ? std::min(limits_.idle, limits_.header) : limits_.idle));
  // Most held connections go long before their probe, under a crowd within
  // milliseconds: the keep-alive is turned on only for one still held
  // halfway through its time at the door.
  entry->second.probe = now + limits_.first_head / 2;
  wake_clock_for(entry->second.probe);
  probes_.emplace(entry->second.probe, turn);
}

void Door::start_probing(Held& held) {
  // A client gone without a word (a connection the system let in after
  // its client left) answers the first probe with a reset, and goes. The
  // probe goes when its time at the door is up.
  const auto rest = limits_.first_head - limits_.first_head / 2;
  const int probe_after = static_cast<int>(
      std::max<std::chrono::seconds::rep>(1, std::chrono::ceil<std::chrono::seconds>(rest).count()));
  set_option(held.fd, IPPROTO_TCP, TCP_KEEPIDLE, probe_after);
  set_option(held.fd, IPPROTO_TCP, TCP_KEEPINTVL, 1);
  set_option(held.fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
  set_option(held.fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  held.probing = true;
}

void Door::wake_clock_for(Clock::time_point when) {
  if (when < clock_.expiry()) clock_.cancel();
}

std::pair<Door::Line*, Door::Line::iterator> Door::find(std::uint64_t turn) {
  if (auto entry = silent_.find(turn); entry != silent_.end()) return {&silent_, entry};
  if (auto entry = settled_.find(turn); entry != settled_.end()) return {&settled_, entry};
  if (auto entry = partial_.find(turn); entry != partial_.end()) return {&partial_, entry};
  return {nullptr, {}};
}

void Door::set_until(std::uint64_t turn, Held& held, Clock::time_point until) {
  deadlines_.erase({held.until, turn});
  held.until = until;
  deadlines_.emplace(until, turn);
  wake_clock_for(until);
}

Door::Seen Door::look_again(std::uint64_t turn, std::uint32_t events) {
  auto [line, entry] = find(turn);
  if (!line) return Seen::Gone;
  Held& held = entry->second;
  if (events & (EPOLLERR | EPOLLHUP)) {
    drop(*line, entry);
    return Seen::Gone;
  }
  // An urgent byte stops every look at its mark: the connection is read
  // on a lane as any client's, the urgent byte in its place.
  if (events & EPOLLPRI) {
    set_option(held.fd, SOL_SOCKET, SO_OOBINLINE, 1);
    release(*line, entry, false);
    return Seen::Released;
  }
  const std::size_t base = held.seen;
  std::string_view fresh;
  const ssize_t n = ::recv(held.fd, peek_.data(), held.peek_offset ? MAX_HEADER_BYTES + 1 - base : peek_.size(),
                           MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    drop(*line, entry);
    return Seen::Gone;
  }
  if (n > 0) {
    if (held.peek_offset) {
      fresh = std::string_view(peek_.data(), static_cast<std::size_t>(n));
    } else {
      held.looked += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) > base)
        fresh = std::string_view(peek_.data() + base, static_cast<std::size_t>(n) - base);
    }
  }
  if (const auto end = held.end.feed(fresh)) {
    const std::size_t head = base + *end;
    Knock knock = Knock::Other;
    if (held.peek_offset) {
      // The head once more from its start, to be judged whole.
      const int from_the_start = 0;
      (void)::setsockopt(held.fd, SOL_SOCKET, SO_PEEK_OFF, &from_the_start, sizeof from_the_start);
      const ssize_t again = ::recv(held.fd, peek_.data(), head, MSG_PEEK | MSG_DONTWAIT);
      if (again == static_cast<ssize_t>(head)) knock = owner_.knock_of(std::string_view(peek_.data(), head));
    } else {
      knock = owner_.knock_of(std::string_view(peek_.data(), head));
    }
    release(*line, entry, knock == Knock::Agent);
    return Seen::Released;
  }
  held.seen = base + fresh.size();
  if (held.seen > MAX_HEADER_BYTES || held.looked > LOOK_BUDGET) {
    release(*line, entry, false);
    return Seen::Released;
  }
  // Bytes came after the first look: from here on each look reads only
  // what comes after them, where the system can. Most held connections
  // send nothing more and never need it.
  if (!fresh.empty() && !held.peek_offset && peek_offsets_) {
    const int past_the_seen = static_cast<int>(held.seen);
    held.peek_offset = ::setsockopt(held.fd, SOL_SOCKET, SO_PEEK_OFF, &past_the_seen, sizeof past_the_seen) == 0;
    peek_offsets_ = held.peek_offset;
  }
  // Its client sends no more: its head will never be whole.
  if (events & EPOLLRDHUP) {
    drop(*line, entry);
    return Seen::Gone;
  }
  if (line != &partial_ && held.seen > 0) {
    // From its first bytes it has the time a head has on a lane.
    set_until(turn, held, std::min(held.until, Clock::now() + limits_.header));
    partial_.insert(line->extract(entry));
  }
  return Seen::Held;
}

std::pair<Door::Line*, Door::Line::iterator> Door::least_claim(Knock knock) {
  const auto now = Clock::now();
  // The oldest held connection, once its time at the door is up, gives
  // way to any newcomer.
  Line* oldest = nullptr;
  for (Line* line : {&silent_, &settled_, &partial_})
    if (!line->empty() && (!oldest || line->begin()->first < oldest->begin()->first)) oldest = line;
  if (oldest && oldest->begin()->second.since + limits_.first_head <= now) return {oldest, oldest->begin()};
  if (knock != Knock::Other && !partial_.empty()) return {&partial_, partial_.begin()};
  if (knock != Knock::Silent) return {nullptr, {}};
  // A flood of silent newcomers turns the door over in far less than a
  // moment, and a crowd whose byte comes a moment after its connect looks
  // silent meanwhile: one held with nothing for longer has outlived both,
  // as the agent's connection waiting for its request does, and goes only
  // when none held with nothing is younger. Up to a quarter of the door
  // only, so that in a flood with lulls, which let some of it settle, a
  // young one still has most of the door's turns.
  const auto moment = limits_.first_head / 16;
  while (!silent_.empty() && silent_.begin()->second.since + moment <= now)
    settled_.insert(silent_.extract(silent_.begin()));
  const std::size_t share = (silent_.size() + settled_.size() + partial_.size()) / 4;
  if (!silent_.empty() && settled_.size() <= share) return {&silent_, silent_.begin()};
  if (!settled_.empty()) return {&settled_, settled_.begin()};
  if (!silent_.empty()) return {&silent_, silent_.begin()};
  return {nullptr, {}};
}

bool Door::look_at_door(int rounds, bool until_one_has_sent) {
  std::array<epoll_event, 64> events{};
  for (int round = 0; round < rounds && !stopping_; ++round) {
    const int n = ::epoll_wait(watch_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n && !stopping_; ++i) (void)look_again(events[i].data.u64, events[i].events);
    if (n < static_cast<int>(events.size())) return true;
    if (until_one_has_sent && !partial_.empty()) return false;
  }
  return false;
}

bool Door::give_way(Knock knock) {
  if (owner_.close_candidate()) return true;
  bool looked = false;
  for (;;) {
    auto [line, entry] = least_claim(knock);
    // Before one held with nothing goes, or none can, what has come to the
    // door meanwhile is looked at, the watch's turn being behind the
    // newcomers': one that has sent its first bytes has less claim than
    // one that has sent nothing, and one whose client went makes room. A
    // crowd whose byte comes a moment after its connect, taken for silent
    // meanwhile, would otherwise push out the connections held with
    // nothing, so the look goes on until one that has sent bytes is found
    // or all that came is looked at.
    if ((!line || line != &partial_) && !looked) {
      looked = true;
      (void)look_at_door(LOOK_ROUNDS_FOR_A_CLAIM, true);
      if (owner_.below_cap()) return true;
      continue;
    }
    if (!line) return false;
    // A last look: a head whole by now is read, not closed; a client gone
    // made room already.
    const std::uint64_t turn = entry->first;
    switch (look_again(turn, 0)) {
      case Seen::Gone:
        return true;
      case Seen::Released:
        continue;
      case Seen::Held: {
        auto [held_line, held_entry] = find(turn);
        drop(*held_line, held_entry);
        return true;
      }
    }
  }
}

void Door::drop(Line& line, Line::iterator entry) {
  ::close(entry->second.fd);
  deadlines_.erase({entry->second.until, entry->first});
  probes_.erase({entry->second.probe, entry->first});
  line.erase(entry);
  placed_.fetch_sub(1, std::memory_order_relaxed);
  freed();
}

void Door::release(Line& line, Line::iterator entry, bool agent) {
  const int fd = entry->second.fd;
  const std::uint64_t turn = entry->first;
  ::epoll_ctl(watch_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
  if (entry->second.probing) set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
  if (entry->second.peek_offset) set_option(fd, SOL_SOCKET, SO_PEEK_OFF, -1);
  deadlines_.erase({entry->second.until, turn});
  probes_.erase({entry->second.probe, turn});
  line.erase(entry);
  // It keeps the place it had at the door; counted there until it is on its lane.
  owner_.admit(fd, turn, agent);
  placed_.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<void> Door::watch() {
  while (!stopping_) {
    auto [ec] = co_await asio::async_initiate<decltype(nothrow), void(boost::system::error_code)>(
        [this](auto handler) {
          // The wait is armed before the look: the watch's epoll set tells
          // the reactor of arrivals as they come, once, and one that came
          // between a look and the arming of the wait would be heard only
          // with the next, at a quiet door when its time is up.
          watch_.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
          // More than a round has come: the wait ends at once, and the look
          // goes on after the rest of the strand's work.
          if (!look_at_door(1, false)) {
            boost::system::error_code ignored;
            watch_.cancel(ignored);
          }
        },
        nothrow);
    if (ec && ec != asio::error::operation_aborted) co_return;
  }
}

asio::awaitable<void> Door::keep_time() {
  while (!stopping_) {
    const auto now = Clock::now();
    if (!probes_.empty() && probes_.begin()->first <= now) {
      const std::uint64_t turn = probes_.begin()->second;
      probes_.erase(probes_.begin());
      if (auto [line, entry] = find(turn); line) start_probing(entry->second);
      continue;
    }
    if (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint64_t turn = deadlines_.begin()->second;
      if (!find(turn).first) {
        deadlines_.erase(deadlines_.begin());
        continue;
      }
      // A last look: a head whole at its time is read.
      if (look_again(turn, 0) == Seen::Held) {
        auto [line, entry] = find(turn);
        drop(*line, entry);
      }
      continue;
    }
    auto next = Clock::time_point::max();
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    if (!probes_.empty()) next = std::min(next, probes_.begin()->first);
    clock_.expires_at(next);
    (void)co_await clock_.async_wait(nothrow);
  }
}

void Door::close() {
  stopping_ = true;
  boost::system::error_code ignored;
  watch_.close(ignored);
  clock_.cancel();
  for (auto* line : {&silent_, &settled_, &partial_}) {
    for (auto& [turn, entry] : *line) ::close(entry.fd);
    placed_.fetch_sub(line->size(), std::memory_order_relaxed);
    line->clear();
  }
  deadlines_.clear();
  probes_.clear();
}

}  // namespace selka::mcp
