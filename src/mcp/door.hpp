// The bridge's door: where a new connection waits, without a lane, until
// its bytes tell whether it may be the agent's.
//
// Who is let in: the acceptor looks at each newcomer's bytes without
// taking them. A whole head goes to a lane at once (with the token it is
// the agent's; without it, to be read and refused); so does more than a
// head may hold, and one with an urgent byte, which hides what follows it
// from a look.
// Who is held: one that has sent nothing or part of a head, watched for
// its next bytes until its head is whole (then it goes to a lane in the
// place it held), its client goes, or it has waited as long as a
// connection on a lane may: the idle limit for its first byte, the head's
// limit from there. Below the cap a quiet client costs nobody anything.
// Who gives way: at the cap, the newcomer closes the connection with the
// least claim below its own, oldest first: a client on a lane that has
// shown a head without the token; then one held longer than its time at
// the door (ServerLimits::first_head); then one held with part of a head;
// then, for a newcomer that has sent nothing, one held with nothing, those
// held less than a moment (a sixteenth of that time) before the others
// while these take a quarter of the door or less. A
// held one is looked at a last time before it goes: a head whole by then
// is read.
// Why: the agent's request may follow its connect, and the acceptor must
// never wait on a client that may not be the agent's once it has sent a
// byte. So the waiting is
// done here, on a strand of its own, where it holds a descriptor and
// nothing else, and the work for a byte that comes is bounded by that
// byte: the acceptor's pace never depends on the door's.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/server.hpp"

namespace selka::mcp {

// What a new connection's first bytes tell at the door.
enum class Knock {
  Gone,     // its client closed it, or will send no more of a head
  Silent,   // nothing yet
  Partial,  // part of a head
  Agent,    // a whole head with the token
  Other,    // a whole head without it, more than a head may hold, or an urgent byte
};

// The largest head a request may have.
inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

// Finds the end of a head in bytes given piece by piece, each byte looked
// at once: the empty line after the request line (leading empty lines
// skipped, a carriage return before a line feed optional), as the server's
// parser reads it.
class HeadEnd {
 public:
  // The offset just past the head's end within `bytes`, once it is there.
  std::optional<std::size_t> feed(std::string_view bytes);

 private:
  bool request_line_ = false;
  std::size_t line_ = 0;  // bytes of the current line so far
  bool carriage_return_only_ = false;
};

class Door {
 public:
  // What the door asks of the server. knock_of and admit from either
  // strand; below_cap and door_freed from the door's.
  class Owner {
   public:
    // What a whole head tells.
    virtual Knock knock_of(std::string_view head) const = 0;
    // The connection `fd` goes to a lane in the place `turn`.
    virtual void admit(int fd, std::uint64_t turn, bool agent) = 0;
    // Whether one more connection fits within the cap beside those on
    // lanes and those held (the ones still on their way to the door come
    // after it).
    virtual bool below_cap() = 0;
    // Closes the oldest client on a lane that has shown a head without
    // the token, which has the least claim of all; whether one went.
    virtual bool close_candidate() = 0;
    // A connection at the door went: a descriptor is free.
    virtual void door_freed() = 0;

   protected:
    ~Owner() = default;
  };

  struct Look {
    Knock knock;
    std::size_t bytes = 0;
    HeadEnd end;  // as far as those bytes go
  };

  // `watch`: an epoll descriptor of the door's own, on a strand of its own.
  Door(boost::asio::posix::stream_descriptor watch, const ServerLimits& limits, Owner& owner);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // The acceptor's look at a newcomer: what the bytes already in from
  // `fd` tell, read without taking them. On the acceptor's strand only.
  Look first_look(int fd);
  // The door's strand, where every call below but first_look, on_the_way,
  // held and placed runs.
  boost::asio::any_io_executor executor() { return watch_.get_executor(); }
  // From the acceptor, before it hands a newcomer to arrive().
  void on_the_way() { coming_.fetch_add(1, std::memory_order_relaxed); }
  // A newcomer that has sent nothing or part of a head is held, from where
  // its first look left off; one of Knock::Other, which found no client on
  // a lane to close, goes to a lane in the place of one held past its time.
  // Either is closed instead when the cap is reached and nothing below its
  // claim can give way.
  struct Arrival {
    int fd;
    std::uint64_t turn;
    Look look;
  };
  // Newcomers come in runs: the owner hears once, after the run, that
  // descriptors came free, not once for each.
  void arrive(const std::vector<Arrival>& arrivals);
  // The agent's newcomer is in beyond the cap: a held connection with less
  // claim goes, if there is one.
  void make_room();
  // Connections at the door and on their way to it, and those at the
  // door, from any thread.
  std::size_t held() const { return placed() + coming_.load(std::memory_order_relaxed); }
  std::size_t placed() const { return placed_.load(std::memory_order_relaxed); }

  // Watches the held connections for bytes; ends as the door closes.
  boost::asio::awaitable<void> watch();
  // Closes each held connection whose time is up, and turns the
  // keep-alive probe on for one still held halfway through its time at
  // the door; ends as the door closes.
  boost::asio::awaitable<void> keep_time();
  // Closes every held connection and stops the watch and
  // the clock.
  void close();

 private:
  using Clock = std::chrono::steady_clock;
  // A connection held at the door, on the door's strand.
  struct Held {
    int fd = -1;
    Clock::time_point since;  // its accept
    Clock::time_point until;  // closed then unless its head is whole
    std::size_t seen = 0;     // bytes looked at
    std::size_t looked = 0;   // read by its looks in all
    bool peek_offset = false; // each look reads only what is new
    bool probing = false;     // keep-alive on
    Clock::time_point probe;  // keep-alive on from then, while held
    HeadEnd end;
  };
  // Held connections by their turn, which is their order of arrival.
  using Line = std::map<std::uint64_t, Held>;

  enum class Seen { Held, Released, Gone };

  void arrive(const Arrival& arrival);
  void hold(int fd, std::uint64_t turn, const Look& look);
  // A descriptor came free: the owner hears of it now, or after the run.
  void freed();
  void start_probing(Held& held);
  // Wakes the clock for a time earlier than the one it waits for.
  void wake_clock_for(Clock::time_point when);
  // For a newcomer of `knock`: closes the held connection with the least
  // claim below its own. Whether one went.
  bool give_way(Knock knock);
  // The held connection with the least claim below a newcomer of `knock`.
  std::pair<Line*, Line::iterator> least_claim(Knock knock);
  // Looks at what is new from a held connection: whole (or no more a
  // head), it goes to a lane; gone, it is closed.
  Seen look_again(std::uint64_t turn, std::uint32_t events);
  // Looks at what has come to held connections since the last look, 64 at
  // a time, for `rounds` at most or, `until_one_has_sent`, until one held
  // has sent bytes; whether all that came has been looked at.
  bool look_at_door(int rounds, bool until_one_has_sent);
  void drop(Line& line, Line::iterator entry);
  void release(Line& line, Line::iterator entry, bool agent);
  void set_until(std::uint64_t turn, Held& held, Clock::time_point until);
  std::pair<Line*, Line::iterator> find(std::uint64_t turn);

  boost::asio::posix::stream_descriptor watch_;  // epoll on the held connections
  boost::asio::steady_timer clock_;              // until the earliest held connection's time is up
  const ServerLimits limits_;
  Owner& owner_;
  bool stopping_ = false;
  bool peek_offsets_ = true;  // the system peeks past an offset
  bool in_a_run_ = false;
  bool freed_in_the_run_ = false;
  std::atomic<std::size_t> placed_{0};
  std::atomic<std::size_t> coming_{0};
  std::vector<char> first_peek_;  // the acceptor's
  std::vector<char> peek_;        // the door's
  Line silent_;   // connections that have sent nothing yet
  Line settled_;  // those that have sent nothing for a moment or longer
  Line partial_;  // connections that have sent part of a head
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> probes_;
};

}  // namespace selka::mcp
