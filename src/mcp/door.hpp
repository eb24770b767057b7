// The bridge's door: where a new connection waits, without a lane, until
// its bytes tell whether it may be the agent's.
//
// Who is let in: the acceptor looks at each newcomer's bytes without
// taking them. A whole head goes to a lane at once (with the token it is
// the agent's; without it, to be read and refused); so does more than a
// head may hold.
// Who is held: one that has sent nothing or part of a head, watched for
// its next bytes until its head is whole (then it goes to a lane in the
// place it held) or its client goes. Its time at the door
// (ServerLimits::first_head) is what it may claim against a newcomer.
// Who gives way: at the cap, the newcomer closes the connection with the
// least claim below its own, oldest first: a client on a lane that has
// shown a head without the token, then one held with part of a head, then,
// for a newcomer that has sent nothing, one held with nothing.
// Why: the agent's request may follow its connect (a connection the system
// let in before its request), and the acceptor must never wait on a
// client that may not be the agent's, so the waiting is done here, where
// it holds a descriptor and nothing else.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "mcp/server.hpp"

namespace selka::mcp {

// What a new connection's first bytes tell at the door.
enum class Knock {
  Gone,     // its client closed it, or will send no more of a head
  Silent,   // nothing yet
  Partial,  // part of a head
  Agent,    // a whole head with the token
  Other,    // a whole head without it, or more than a head may hold
};

// The largest head a request may have.
inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

class Door {
 public:
  // What the door asks of the server, on the door's strand.
  class Owner {
   public:
    // What a whole head (or the bytes so far) tells.
    virtual Knock knock_of(std::string_view bytes) const = 0;
    // The held connection `fd` goes to a lane in the place `turn` it held.
    virtual void admit(int fd, std::uint64_t turn, bool agent) = 0;
    // Whether the server is below its cap of connections.
    virtual bool below_cap() = 0;
    // A held connection went: a descriptor is free.
    virtual void door_freed() = 0;

   protected:
    ~Owner() = default;
  };

  struct Look {
    Knock knock;
    std::size_t bytes = 0;
  };

  // `watch`: an epoll descriptor of the door's own; its executor runs
  // every call below.
  Door(boost::asio::posix::stream_descriptor watch, const ServerLimits& limits, Owner& owner);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // What the bytes already in from `fd` tell, read without taking them.
  Look look_at(int fd);
  // Holds `fd`, which has sent nothing or part of a head, from now on.
  void hold(int fd, std::uint64_t turn, Look look);
  // For a newcomer of `knock` at the cap: closes the held connection with
  // the least claim below its own. Whether there is room now.
  bool give_way(Knock knock);
  std::size_t held() const { return silent_.size() + partial_.size(); }

  // Watches the held connections for bytes; ends as the door closes.
  boost::asio::awaitable<void> watch();
  // Closes each held connection whose time at the door is up.
  boost::asio::awaitable<void> keep_time();
  // Closes every held connection and stops the watch and the clock.
  void close();

 private:
  // A connection held at the door.
  struct Held {
    int fd = -1;
    std::chrono::steady_clock::time_point until;  // closed then unless its head is whole
    std::size_t seen = 0;                         // bytes in at its last look
    std::size_t looked = 0;                       // read by its looks in all
  };
  // Held connections by their turn, which is their order of arrival.
  using Line = std::map<std::uint64_t, Held>;

  void drop(Line& line, Line::iterator entry);
  // Bytes came to a held connection, or its client went.
  void look_again(std::uint64_t turn, std::uint32_t events);
  // Looks at what has come to held connections since the last look;
  // whether there may be more.
  bool look_at_door();

  boost::asio::posix::stream_descriptor watch_;  // epoll on the held connections
  boost::asio::steady_timer clock_;              // until the oldest held connection's time is up
  const std::chrono::milliseconds first_head_;
  Owner& owner_;
  bool stopping_ = false;
  std::vector<char> peek_;
  Line silent_;   // connections that have sent nothing yet
  Line partial_;  // connections that have sent part of a head
};

}  // namespace selka::mcp
