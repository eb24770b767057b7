// The loopback HTTP server of the bridge: a listener on 127.0.0.1 and the
// serving of POST /mcp and GET /status on the async runtime. A request
// target may be in origin form ("/mcp") or absolute form
// ("http://127.0.0.1:PORT/mcp"); routing reads only the target's path, and
// the gate judges the Host header, never the authority in the target.
// Asio and Beast stay inside server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mcp/state.hpp"
#include "runtime/sync.hpp"
#include "util/result.hpp"

namespace selka::mcp {

class BodyBudget;

// How long a connection may take over each stage of one request, and what
// the server holds at once. The wait for the page's answer is no stage: it
// is bounded by the dispatch alone.
struct ServerLimits {
  std::chrono::milliseconds idle{60'000};    // waiting for the next request on a kept-alive connection
  std::chrono::milliseconds header{10'000};  // from a request's first byte to the end of its header
  std::chrono::milliseconds body{30'000};    // waiting for the body budget and reading the body
  std::chrono::milliseconds write{30'000};   // writing the reply
  // A write to a client without the token (always a refusal) that makes
  // no progress for this long ends the connection: a client that never
  // reads its answers holds nothing for long.
  std::chrono::milliseconds stalled_write{2'000};
  // From its accept, how long a new connection that has sent nothing or
  // part of a head is held at the door for its first head whole: past it,
  // it is closed. Long enough for a request that follows its connect by a
  // second.
  std::chrono::milliseconds first_head{2'000};
  // How long the system keeps a new connection that has sent nothing out
  // of the listen queue (TCP_DEFER_ACCEPT, in whole seconds, rounded up by
  // the system to its retransmission steps); 0: let in at once. A crowd of
  // connections that send nothing then waits outside, and the agent's
  // connection, which sends its request, is not queued behind it.
  std::chrono::seconds deferred_accept{3};
  // The bytes of bodies (and so of their parsed values) read at once for
  // clients that do not present the token; none: a budget of the server's
  // own (body_budget.hpp).
  std::shared_ptr<BodyBudget> bodies{};
  // The most connections open at once, those held at the door included;
  // 0: below the open-files limit as the server starts, of which a
  // quarter, and at least 64 descriptors, stay for the rest of the program
  // (its files, the web engine's processes, the display). Only the agent's
  // newcomers go past it, into a few of those descriptors, when no
  // connection without a claim can make room.
  std::size_t connections = 0;
};

// The limits that servers started from now on use (tests shorten them).
ServerLimits server_limits();
void set_server_limits(ServerLimits limits);

inline constexpr std::chrono::milliseconds BIND_RETRY_PAUSE{400};

// A TCP listener on 127.0.0.1 with address reuse, not yet serving.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  std::uint16_t port() const;

 private:
  friend void serve(Listener, std::shared_ptr<const Context>, runtime::OneshotReceiver<ShutdownSignal>,
                    std::function<void(std::string)>);
  std::unique_ptr<Impl> impl_;
};

// One bind; the error as the system displays it, for example
// "Address already in use (os error 98)".
Result<Listener> bind_once(std::uint16_t port);

// Two binds, BIND_RETRY_PAUSE apart on runtime::clock(); after two failures
// "port {} is not available: {}" with the second failure. Port 0 is refused
// at once: the system would pick a port that no agent was told about.
Result<Listener> bind_loopback(std::uint16_t port);

// Serves the listener on the async runtime and returns at once. When
// `shutdown` completes (signal sent or sender dropped) the server accepts no
// more connections, closes the idle ones and those held at the door, and
// lets requests in progress finish. When serving ends by itself (the
// listener failed), `ended_by_itself` gets the failure's text; it is never
// called after a shutdown. A new client is let in by the bytes it has sent,
// looked at without taking them: a whole head with the token at once, a
// whole head without it to be refused, one that has sent nothing or part
// of a head held at the door until its head is whole or its time there
// (ServerLimits::first_head) is up. At its cap of connections
// (ServerLimits::connections) a newcomer closes, at once, the one with the
// least claim below its own, oldest first: one that has shown a head
// without the token, in any stage but the making of its answer; then one
// held with part of a head; then, for a newcomer that has sent nothing,
// one held with nothing. A newcomer without the token that finds none is
// closed at once; the agent's takes a spare descriptor. The acceptor never
// waits on a client without the token.
void serve(Listener listener, std::shared_ptr<const Context> context, runtime::OneshotReceiver<ShutdownSignal> shutdown,
           std::function<void(std::string)> ended_by_itself);

}  // namespace selka::mcp
