// One task accepts connections; each connection is a coroutine on a lane
// that reads a request, answers it and waits for the next one. A tool call
// that waits for the page is a suspended coroutine: it holds no thread, and
// the connection's time-outs are off while it waits.
//
// What a crowd of clients can make the server hold is bounded: the bodies
// read at once by the budget (body_budget.hpp), the connections by a cap
// below the open-files limit. The acceptor never waits on one newcomer: it
// looks at the bytes each has sent without taking them. A whole head with
// the token is the agent's: the connection goes to a lane at once. A whole
// head without it, or more bytes than a head may hold, goes to a lane too,
// to be read and refused. One that has sent nothing or part of a head goes
// to the door (door.hpp), which holds it until its head is whole.
//
// At the cap, a newcomer makes room by closing the connection with the
// least claim below its own, oldest first: first one on a lane that has
// shown a head without the token, waiting for its next request, in a head,
// in the budget's line, in a body, writing its refusal to a client that
// does not read it, or lingering after it (all such a client can get is a
// refusal: closing it loses nothing); then one the door holds, as the door
// decides. The agent's newcomer takes a spare descriptor beyond the cap
// where nothing can go. A connection whose head carried the token is never
// closed for room, nor one whose answer is being made (without the token,
// a refusal a moment away). The system holds a connection that sends
// nothing outside the listen queue for a few seconds (deferred accept), so
// the agent's, whose request comes with it, passes a queue of silent ones.
//
// A close for room closes the socket at once, on the connection's lane, so
// that no later read or write of it goes on (a body's read that parses
// bytes already in and goes on by itself included), and the connection
// leaves the count then. A few closes may be on their way to their lanes
// while the acceptor lets newcomers in: one that takes its time stops
// neither the next close nor the next accept.
#include "json/record.hpp"
#include "mcp/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <limits>
#include <malloc.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "mcp/body_budget.hpp"
#include "mcp/door.hpp"
#include "mcp/endpoint.hpp"
#include "runtime/runtime.hpp"
#include "util/ascii.hpp"
#include "util/os_error.hpp"

namespace selka::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Listener::Impl {
  Impl(tcp::acceptor a, asio::posix::stream_descriptor d) : acceptor(std::move(a)), door(std::move(d)) {}
  tcp::acceptor acceptor;
  // The watch on new connections held until their head is whole: made
  // with the listener, so that a bridge that cannot have it does not start.
  asio::posix::stream_descriptor door;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t READ_CHUNK = 16 * 1024;
// After a reply that ends the connection, what the client still sends is
// read and dropped for a moment, so that closing with unread bytes does not
// reset the connection before the client has read the reply.
constexpr std::chrono::milliseconds LINGER{1000};
constexpr std::size_t LINGER_BYTES = 2 * MAX_BODY_BYTES;
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{50};
// One body of the largest size at a time (or as many smaller ones as add up
// to it) for clients without the token: its parsed value may take some forty
// times its size, and however many connections a flood opens, one such
// value is all it makes the server hold.
constexpr std::size_t BODY_BUDGET = MAX_BODY_BYTES;
// Each time this much has gone through, the freed memory is handed back to
// the system: the allocator would keep it, arena by arena, for good.
constexpr std::size_t HAND_BACK_EVERY = MAX_BODY_BYTES / 2;
// With every descriptor it may use taken, how often the acceptor looks
// again (a connection going also wakes it).
constexpr std::chrono::milliseconds ROOM_RECHECK{50};
// Beyond the cap, at most this many descriptors, and no more than a
// quarter of those kept for the rest of the program, go to connections:
// half of them to closes for room on their way to their lanes while
// newcomers are let in (a lane busy with a crowd takes a while to get to a
// close, and the acceptor does not wait for each), the rest to the agent's
// newcomers when no connection without a claim can go.
constexpr std::size_t MOST_SPARE_DESCRIPTORS = 64;
// Newcomers taken one after another before the rest of the acceptor's
// strand (the stop) has its turn.
constexpr int ACCEPTS_IN_A_ROW = 32;

std::mutex g_limits_mutex;
ServerLimits g_limits;

// After the last hand-back of a burst, how long until one more.
constexpr std::chrono::milliseconds SETTLE{250};

// One hand-back of freed memory at a time, and one more after it when more
// was asked for meanwhile: a burst of frees ends with a hand-back after the
// last of them, however many threads freed.
void hand_back_memory() {
  static std::mutex m;
  static bool running = false, again = false;
  {
    std::lock_guard lock(m);
    if (running) {
      again = true;
      return;
    }
    running = true;
  }
  runtime::spawn_blocking([] {
    bool settled = false;
    for (;;) {
      ::malloc_trim(0);
      {
        std::lock_guard lock(m);
        if (std::exchange(again, false)) {
          settled = false;
          continue;
        }
        if (settled) {
          running = false;
          return;
        }
      }
      // Once more a moment after the last: what was freed just after the
      // last count (the objects around a request, the connection itself)
      // holds pages that the hand-back before could not give back.
      std::this_thread::sleep_for(SETTLE);
      settled = true;
    }
  });
}

// Failures of one accept that say nothing about the listener itself: out
// of descriptors or memory for a moment, or a client that went away.
bool passing_accept_failure(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH: case EINTR: case EAGAIN:
      return true;
    default:
      return false;
  }
}

using util::iequals_ascii;

// The examined headers as the client wrote them. The parser's own fields
// lose trailing blanks, which the gate must see ("Bearer <token> " is not
// the token), so the values are read from the header's bytes.
struct RawHeaders {
  std::optional<std::string> authorization;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  bool folded = false;  // a continuation line: refused rather than guessed at

  RequestHeaders view() const {
    auto as_view = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    return {as_view(authorization), as_view(origin), as_view(host)};
  }
};

RawHeaders scan_headers(std::string_view head) {
  RawHeaders out;
  bool request_line_seen = false;
  while (!head.empty()) {
    std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!request_line_seen) {
      request_line_seen = !line.empty();
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      out.folded = true;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::optional<std::string>* slot = iequals_ascii(name, "authorization") ? &out.authorization
                                       : iequals_ascii(name, "origin")      ? &out.origin
                                       : iequals_ascii(name, "host")        ? &out.host
                                                                            : nullptr;
    if (slot && !*slot) *slot = std::string(value);
  }
  return out;
}

// What a whole head tells at the door.
Knock knock_of(std::string_view head, std::string_view token) {
  const RawHeaders raw = scan_headers(head);
  return !raw.folded && token_matches(presented_token(raw.view().authorization), token) ? Knock::Agent : Knock::Other;
}

// The descriptors kept for the rest of the program under an open-files
// limit of `limit`.
std::uint64_t descriptor_reserve(std::uint64_t limit) { return std::max<std::uint64_t>(limit / 4, 64); }

// The connections a server may hold under an open-files limit of `limit`
// descriptors (ServerLimits::connections).
std::size_t connection_cap(std::uint64_t limit) {
  const std::uint64_t reserve = descriptor_reserve(limit);
  if (limit <= reserve) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit - reserve, std::numeric_limits<std::size_t>::max()));
}

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `turn`: its age is counted from its accept.
  Connection(tcp::socket socket, std::shared_ptr<Server> server, std::uint64_t turn)
      : stream_(std::move(socket)), server_(std::move(server)), room_turn_(turn) {}

  asio::any_io_executor executor() { return stream_.get_executor(); }
  // Holds the connection from the start: the coroutine may begin only
  // after the caller's reference is gone.
  static asio::awaitable<void> run(std::shared_ptr<Connection> self);
  asio::awaitable<void> serve();
  // From any thread, as the server stops: a connection that waits for its
  // next request is closed.
  void close_if_idle();
  // From the acceptor, with the server's lock held, once it chose the
  // connection: it is closed on its lane if it still may be by then, and
  // tells the server either way (Server::close_done).
  void close_for_room();
  // From any thread: its age as a turn that grows with every accept, head
  // and reply on the server (its accept, its last head, or its last reply);
  // 0 while it may not be closed for room (its answer is being made), and
  // for good once it has shown the token.
  std::uint64_t room_turn() const { return room_turn_.load(std::memory_order_relaxed); }
  // From any thread: chosen to be closed for room.
  bool closing() const { return closing_.load(std::memory_order_relaxed); }

 private:
  struct Reply {
    HttpResponse response;
    std::string_view allow;  // for 405
    bool keep_alive = false;
    unsigned version = 11;  // the request's; HTTP/1.1 when it was too broken to tell
  };
  enum class Read { Ok, Closed };
  using Parser = http::request_parser<http::string_body>;
  // A head read whole, or the refusal it got, or neither: the connection
  // is dropped without a reply.
  struct Head {
    std::optional<Reply> refusal;
    bool whole = false;
  };

  asio::awaitable<Read> wait_for_request();
  asio::awaitable<std::optional<Reply>> read_and_answer();
  asio::awaitable<Head> read_head(Parser& parser, RawHeaders& raw);
  asio::awaitable<HttpResponse> answer(Route route, const RawHeaders& raw, std::optional<std::string_view> content_type,
                                       std::string body, bool trusted);
  asio::awaitable<std::optional<BodyBudget::Ticket>> wait_for_budget(std::size_t bytes,
                                                                     std::chrono::steady_clock::time_point deadline);
  asio::awaitable<bool> read_body(Parser& parser, std::optional<Reply>& refusal,
                                  std::chrono::steady_clock::time_point deadline);
  asio::awaitable<bool> write(const Reply& reply);
  // Before each step of a write: `whole` for all of it, and for a client
  // without the token no more than limits.stalled_write for the step.
  void expire_write_step(std::chrono::steady_clock::time_point whole);
  asio::awaitable<void> linger_and_close();

  bool presents_token(const RawHeaders& raw) const;
  // Frees the read buffer's room beyond what it holds (between requests,
  // nothing), and counts it toward handing memory back.
  void give_up_buffer();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Server> server_;
  // Touched on the connection's lane only.
  bool idle_ = false;
  bool shown_token_ = false;      // a head of this connection carried the token
  bool closed_for_room_ = false;  // its socket is closed: every wait it is in ends, and it goes
  BodyBudget::Place budget_place_ = 0;  // while it waits in the budget's line
  std::atomic<std::uint64_t> room_turn_{0};
  std::atomic<bool> closing_{false};
};

class Server : public std::enable_shared_from_this<Server>, private Door::Owner {
 public:
  Server(tcp::acceptor acceptor, asio::posix::stream_descriptor door, std::shared_ptr<const Context> context,
         ServerLimits limits, std::function<void(std::string)> ended_by_itself)
      : context(std::move(context)),
        limits(limits),
        bodies(limits.bodies ? limits.bodies : own_budget()),
        acceptor_(std::move(acceptor)),
        door_(std::move(door), limits, *this),
        room_(acceptor_.get_executor()),
        cap_(limits.connections ? limits.connections : connection_cap(open_files_limit())),
        spare_(std::min<std::uint64_t>(descriptor_reserve(open_files_limit()) / 4, MOST_SPARE_DESCRIPTORS)),
        ended_by_itself_(std::move(ended_by_itself)) {}

  void start(runtime::OneshotReceiver<ShutdownSignal> shutdown) {
    // Best effort: without it, silent connections only queue up in front
    // of the agent's, as they would anywhere.
    const int deferred = static_cast<int>(limits.deferred_accept.count());
    ::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferred, sizeof deferred);
    // The signal may come from any thread, with McpState's lock held: it
    // only marks the server and hands the rest to the acceptor's strand.
    std::move(shutdown).on_ready([self = shared_from_this()](std::optional<ShutdownSignal>) {
      self->stopping.store(true);
      asio::post(self->acceptor_.get_executor(), [self] { self->shut_down(); });
    });
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
    asio::co_spawn(door_.executor(), watch_door(), asio::detached);
    asio::co_spawn(door_.executor(), keep_door_time(), asio::detached);
  }

  void add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(m_);
    connections_.emplace(connection.get(), connection);
  }
  void remove(Connection* connection) {
    {
      std::lock_guard lock(m_);
      connections_.erase(connection);
    }
    look_again_for_room();
  }
  // From the lane of a connection chosen for room: it was closed (and is no
  // longer counted), or it showed the token meanwhile and stays.
  void close_done(Connection* connection, bool closed) {
    {
      std::lock_guard lock(m_);
      if (closed) connections_.erase(connection);
      --closes_under_way_;
    }
    look_again_for_room();
  }

  std::uint64_t next_room_turn() { return room_turns_.fetch_add(1, std::memory_order_relaxed); }
  // From any thread: a connection went, or one chosen for room could not
  // be closed.
  void look_again_for_room() {
    // One wake for the wait, however many go meanwhile.
    if (room_wanted_.exchange(false))
      asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->room_.cancel(); });
  }

  const std::shared_ptr<const Context> context;
  const ServerLimits limits;
  const std::shared_ptr<BodyBudget> bodies;
  std::atomic<bool> stopping{false};

 private:
  static std::shared_ptr<BodyBudget> own_budget() {
    return std::make_shared<BodyBudget>(BODY_BUDGET, HAND_BACK_EVERY, hand_back_memory);
  }

  static std::uint64_t open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return std::numeric_limits<std::uint64_t>::max();
    return limit.rlim_cur;
  }

  // Connections that count toward the cap: those at the door or on their
  // way to it, and those on lanes but the ones on their way to be closed.
  std::size_t counted() {
    std::lock_guard lock(m_);
    return connections_.size() - closes_under_way_ + door_.held();
  }
  // Descriptors the server's connections hold, those on their way to the
  // door included.
  std::size_t descriptors() {
    std::lock_guard lock(m_);
    return connections_.size() + door_.held();
  }

  // The rest below runs on the acceptor's strand, but where it says otherwise.

  // A newcomer is let in by what it has sent: the agent at once, from the
  // spare descriptors when no connection without a claim can go; a client
  // that has shown it is not the agent in the place of another such
  // client, else of one held past its time at the door, or not at all; one
  // that has sent nothing or part of a head goes to the door, which makes
  // room for it on its own strand, so that no work of the door's holds up
  // the next accept.
  void let_in(int fd, const Door::Look& look, std::uint64_t turn) {
    switch (look.knock) {
      case Knock::Gone:
        ::close(fd);
        return;
      case Knock::Agent:
        if (counted() >= cap_ && !close_oldest_candidate())
          asio::post(door_.executor(), [self = shared_from_this()] { self->door_.make_room(); });
        admit(fd, turn, true);
        return;
      case Knock::Other:
        if (counted() < cap_ || close_oldest_candidate()) {
          admit(fd, turn, false);
          return;
        }
        break;
      case Knock::Silent:
      case Knock::Partial:
        break;
    }
    door_.on_the_way();
    for_the_door_.push_back({fd, turn, look});
  }

  // The newcomers for the door go to its strand together when the
  // acceptor stops taking for a moment: under a crowd, one wake of the
  // door for a run of accepts instead of one for each.
  void hand_to_the_door() {
    if (for_the_door_.empty()) return;
    asio::post(door_.executor(), [self = shared_from_this(), newcomers = std::exchange(for_the_door_, {})] {
      self->door_.arrive(newcomers);
    });
  }

  // From either strand: the oldest connection on a lane that has not
  // shown the token, in any stage but the making of its answer, is closed
  // on its lane; it counts as gone from now on.
  bool close_oldest_candidate() {
    std::lock_guard lock(m_);
    if (closes_under_way_ >= std::max<std::size_t>(1, spare_ / 2)) return false;
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    Connection* oldest = nullptr;
    // A connection stays in the map until its coroutine has left it or it
    // was closed for room, so the pointer is good while the lock is held.
    for (const auto& [connection, weak] : connections_) {
      const std::uint64_t turn = connection->room_turn();
      if (turn == 0 || turn >= earliest || connection->closing()) continue;
      earliest = turn;
      oldest = connection;
    }
    if (!oldest) return false;
    ++closes_under_way_;
    oldest->close_for_room();
    return true;
  }

  // Hands the connection to the next lane, where it is served. From
  // either strand.
  void admit(int fd, std::uint64_t turn, bool agent) override {
    tcp::socket socket(runtime::lane().get_executor());
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      look_again_for_room();
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), shared_from_this(), agent ? 0 : turn);
    add(connection);
    asio::co_spawn(connection->executor(), Connection::run(connection), asio::detached);
  }

  // On the door's strand.
  Knock knock_of(std::string_view head) const override { return mcp::knock_of(head, context->token); }
  bool below_cap() override {
    std::lock_guard lock(m_);
    return connections_.size() - closes_under_way_ + door_.placed() < cap_;
  }
  bool close_candidate() override { return close_oldest_candidate(); }
  void door_freed() override { look_again_for_room(); }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    std::size_t taken = 0;
    while (!stopping.load()) {
      // Only the agent's own connections (and closes on their way) can
      // take the server past its cap and its spare descriptors.
      if (descriptors() >= cap_ + spare_) {
        hand_to_the_door();
        co_await wait_for_room();
        continue;
      }
      // Asio accepts without close-on-exec. A program started by another
      // thread in between (the web engine starts its processes with every
      // inheritable descriptor) would keep the connection, so the
      // connection is accepted with the flag already set.
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int error = errno;
        // The wait hears a client in the queue already too.
        if (error == EAGAIN || error == EWOULDBLOCK) {
          hand_to_the_door();
          auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, nothrow);
          if (ec && !stopping.load()) {
            if (ended_by_itself_) ended_by_itself_(util::os_error_text(std::error_code(ec)));
            co_return;
          }
          continue;
        }
        // The client left already.
        if (error == ECONNABORTED || error == EINTR) continue;
        if (passing_accept_failure(error)) {
          hand_to_the_door();
          asio::steady_timer pause(acceptor_.get_executor(), ACCEPT_BACKOFF);
          (void)co_await pause.async_wait(nothrow);
          continue;
        }
        hand_to_the_door();
        if (!stopping.load() && ended_by_itself_) ended_by_itself_(util::os_error_text(error));
        co_return;
      }
      let_in(fd, door_.first_look(fd), next_room_turn());
      // A queue that never empties does not keep the stop from its turn.
      if (++taken % ACCEPTS_IN_A_ROW == 0) {
        hand_to_the_door();
        co_await asio::post(acceptor_.get_executor(), asio::use_awaitable);
      }
    }
    hand_to_the_door();
  }

  // Returns once a descriptor may have come free (or after a while, or
  // as the server stops).
  asio::awaitable<void> wait_for_room() {
    // Set before looking, so that a connection going meanwhile wakes the wait.
    room_wanted_.store(true);
    if (!stopping.load() && descriptors() >= cap_ + spare_) {
      room_.expires_after(ROOM_RECHECK);
      (void)co_await room_.async_wait(nothrow);
    }
    room_wanted_.store(false);
  }

  asio::awaitable<void> watch_door() {
    auto self = shared_from_this();
    co_await door_.watch();
  }
  asio::awaitable<void> keep_door_time() {
    auto self = shared_from_this();
    co_await door_.keep_time();
  }

  // On the acceptor's strand.
  void shut_down() {
    stopping.store(true);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    asio::post(door_.executor(), [self = shared_from_this()] { self->door_.close(); });
    room_.cancel();
    std::vector<std::weak_ptr<Connection>> open;
    {
      std::lock_guard lock(m_);
      for (auto& [_, weak] : connections_) open.push_back(weak);
    }
    for (auto& weak : open)
      if (auto connection = weak.lock()) connection->close_if_idle();
  }

  tcp::acceptor acceptor_;
  Door door_;  // connections held for their first head
  std::vector<Door::Arrival> for_the_door_;  // on the acceptor's strand
  asio::steady_timer room_;              // cancelled when a connection leaves
  std::atomic<bool> room_wanted_{false};
  const std::size_t cap_;
  // Descriptors beyond the cap: closes on their way take up to half of
  // them, the agent's newcomers the rest.
  const std::size_t spare_;
  std::atomic<std::uint64_t> room_turns_{1};
  std::function<void(std::string)> ended_by_itself_;
  std::mutex m_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
  std::size_t closes_under_way_ = 0;  // chosen for room, not yet closed by their lanes
};

void Connection::give_up_buffer() {
  const std::size_t held = buffer_.capacity();
  buffer_.shrink_to_fit();
  // Counted once it is freed, so that a hand-back it brings about finds it free.
  server_->bodies->freed(held);
}

void Connection::close_if_idle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->stream_.cancel();
  });
}

void Connection::close_for_room() {
  closing_.store(true, std::memory_order_relaxed);
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    // Its head carried the token meanwhile, or its answer is being made.
    const bool close = self->room_turn() != 0;
    if (close) {
      self->closed_for_room_ = true;
      // Whatever it is doing, it does nothing more with its socket: the
      // pending operation ends, and one started later fails at once (a
      // body's read goes on by itself, with no operation pending, while it
      // parses what it had read already). Each wait is followed by a look
      // at closed_for_room_, in case it had ended already.
      self->stream_.close();
      if (self->budget_place_) self->server_->bodies->withdraw(self->budget_place_);
    } else {
      self->closing_.store(false, std::memory_order_relaxed);
    }
    self->server_->close_done(self.get(), close);
  });
}

asio::awaitable<Connection::Read> Connection::wait_for_request() {
  if (closed_for_room_) co_return Read::Closed;
  if (buffer_.size() > 0) co_return Read::Ok;  // the next request is already here
  if (server_->stopping.load()) co_return Read::Closed;
  // What a body's read made the buffer grow to is not kept while waiting:
  // many idle connections would hold it all.
  if (buffer_.capacity() > READ_CHUNK) give_up_buffer();
  idle_ = true;
  stream_.expires_after(server_->limits.idle);
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(READ_CHUNK), nothrow);
  idle_ = false;
  if (ec || closed_for_room_) co_return Read::Closed;
  // A request that came in just before the server's stop was asked is served.
  buffer_.commit(n);
  co_return Read::Ok;
}

asio::awaitable<std::optional<BodyBudget::Ticket>> Connection::wait_for_budget(
    std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  // The wait is part of the body's time: past it, the reader leaves the line.
  asio::steady_timer out_of_time(stream_.get_executor(), deadline);
  out_of_time.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && self->budget_place_) self->server_->bodies->withdraw(self->budget_place_);
  });
  std::optional<BodyBudget::Ticket> ticket = co_await server_->bodies->take(bytes, &budget_place_);
  out_of_time.cancel();
  co_return ticket;
}

asio::awaitable<bool> Connection::read_body(Parser& parser,
                                            std::optional<Reply>& refusal,
                                            std::chrono::steady_clock::time_point deadline) {
  if (parser.is_done()) co_return true;
  auto& request = parser.get();
  if (request.version() >= 11 && iequals_ascii(request[http::field::expect], "100-continue")) {
    std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    const auto whole = std::chrono::steady_clock::now() + server_->limits.write;
    while (!go_on.empty()) {
      expire_write_step(whole);
      auto [ec, n] = co_await stream_.async_write_some(asio::buffer(go_on.data(), go_on.size()), nothrow);
      if (ec || closed_for_room_) co_return false;
      go_on.remove_prefix(n);
    }
  }
  stream_.expires_at(deadline);
  auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, nothrow);
  if (closed_for_room_) co_return false;
  if (!ec) co_return true;
  if (ec == http::error::body_limit) {
    refusal = Reply{*refuse_body_size(MAX_BODY_BYTES + 1), {}, false};
  } else if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
    // Any other fault of the body's framing.
    refusal = Reply{plain_text(400, "malformed HTTP request body"), {}, false};
  }
  co_return false;  // no refusal: the client went away or was too slow
}

// Reads a request's head, offered to the parser as it arrives. Whole: the
// parser stopped at the head's end and `raw` holds the examined headers.
asio::awaitable<Connection::Head> Connection::read_head(Parser& parser, RawHeaders& raw) {
  stream_.expires_after(server_->limits.header);
  // The parser keeps what it took of a head that is not all in yet (the
  // request line, whole field lines) and must be offered only the rest,
  // with what comes next behind it. What it took is kept here for the scan,
  // which reads the whole head.
  std::string taken;
  for (;;) {
    beast::error_code ec;
    const std::size_t used = parser.put(buffer_.data(), ec);
    const std::string_view head(static_cast<const char*>(buffer_.data().data()), used);
    if (ec == http::error::need_more) {
      taken.append(head);
      buffer_.consume(used);
      auto [read_ec, n] = co_await stream_.async_read_some(buffer_.prepare(READ_CHUNK), nothrow);
      if (read_ec || closed_for_room_) co_return Head{};
      buffer_.commit(n);
      continue;
    }
    if (ec == http::error::header_limit) co_return Head{Reply{plain_text(431, "request header is too large"), {}, false}};
    // A Content-Length above the limit is refused as soon as the header is in.
    if (ec == http::error::body_limit) co_return Head{Reply{*refuse_body_size(MAX_BODY_BYTES + 1), {}, false}};
    if (ec) co_return Head{Reply{plain_text(400, "malformed HTTP request"), {}, false}};
    // Without an error the parser stops at the end of the header.
    raw = scan_headers(taken.empty() ? head : std::string_view(taken.append(head)));
    buffer_.consume(used);
    if (raw.folded) co_return Head{Reply{plain_text(400, "malformed HTTP request"), {}, false}};
    co_return Head{std::nullopt, true};
  }
}

// Reads one request and works out its reply; nothing when the connection
// is to be dropped without one.
asio::awaitable<std::optional<Connection::Reply>> Connection::read_and_answer() {
  Parser parser;
  parser.header_limit(MAX_HEADER_BYTES);
  parser.body_limit(MAX_BODY_BYTES);
  RawHeaders raw;
  Head head = co_await read_head(parser, raw);
  // From the head on, the connection is the agent's: never closed for room.
  const bool trusted = head.whole && presents_token(raw);
  if (trusted) {
    shown_token_ = true;
    room_turn_.store(0, std::memory_order_relaxed);
  } else if (!shown_token_ && (head.whole || head.refusal)) {
    // Its age counts from its request too: one whose refusal is about to be
    // written is not older than one that has had its refusal and is idle.
    room_turn_.store(server_->next_room_turn(), std::memory_order_relaxed);
  }
  if (!head.whole) co_return std::move(head.refusal);

  auto& request = parser.get();
  const bool keep_alive = request.keep_alive();
  const unsigned version = request.version();
  std::optional<std::string_view> content_type;
  if (auto it = request.find(http::field::content_type); it != request.end()) content_type = it->value();
  const auto route = route_request(request.method_string(), request.target(), content_type);
  // A refusal before the body was read ends the connection unless there was
  // no body to read.
  if (!route)
    co_return Reply{route.error().response, route.error().allow, keep_alive && parser.is_done(), version};

  // Without the token, the body's size is held from before its first byte
  // is read until its answer is made (chunked: the most it may be). The
  // agent that presents the token is not counted: a crowd must not hold it
  // up, and its calls, which may wait minutes for the page, must not hold
  // up the crowd's turns, whose connections would fill the cap meanwhile.
  // The wait for the budget is part of the body's time.
  const auto body_deadline = std::chrono::steady_clock::now() + server_->limits.body;
  std::optional<BodyBudget::Ticket> held;
  if (!trusted && !parser.is_done()) {
    held = co_await wait_for_budget(parser.content_length().value_or(MAX_BODY_BYTES), body_deadline);
    if (!held || closed_for_room_) co_return std::nullopt;
  }
  std::optional<Reply> refusal;
  if (!co_await read_body(parser, refusal, body_deadline)) {
    if (refusal) refusal->version = version;
    co_return refusal;
  }

  // From here on the request is complete: it is not closed for room while
  // its answer is made, and the wait for the page has no time-out of the
  // connection's.
  room_turn_.store(0, std::memory_order_relaxed);
  stream_.expires_never();
  // The agent's body and its value are freed once the answer is made; the
  // budget counts the others' itself.
  const std::size_t body_bytes = trusted ? request.body().size() : 0;
  HttpResponse response = co_await answer(*route, raw, content_type, std::move(request.body()), trusted);
  if (body_bytes) server_->bodies->freed(body_bytes);
  co_return Reply{std::move(response), {}, keep_alive, version};
}

asio::awaitable<HttpResponse> Connection::answer(Route route, const RawHeaders& raw,
                                                 std::optional<std::string_view> content_type, std::string body,
                                                 bool trusted) {
  try {
    if (route == Route::Status) co_return co_await handle_status(server_->context, raw.view());
    auto answer = answer_post(server_->context, raw.view(), content_type, std::move(body));
    // Without the token the request can only be refused, once its body is
    // parsed. That parse, and the freeing of the value, are most of a
    // large body's work: they run on the worker pool, so that the other
    // connections of this lane are not held up behind them.
    if (trusted) co_return co_await std::move(answer);
    co_return co_await asio::co_spawn(runtime::io(), std::move(answer), asio::use_awaitable);
  } catch (const std::exception&) {
  }
  co_return plain_text(500, "internal error");
}

bool Connection::presents_token(const RawHeaders& raw) const {
  return token_matches(presented_token(raw.view().authorization), server_->context->token);
}

void Connection::expire_write_step(std::chrono::steady_clock::time_point whole) {
  if (shown_token_) {
    stream_.expires_at(whole);
    return;
  }
  stream_.expires_at(std::min(whole, std::chrono::steady_clock::now() + server_->limits.stalled_write));
}

asio::awaitable<bool> Connection::write(const Reply& reply) {
  http::response<http::string_body> res{static_cast<http::status>(reply.response.status), reply.version};
  if (!reply.response.content_type.empty()) res.set(http::field::content_type, reply.response.content_type);
  if (!reply.allow.empty()) res.set(http::field::allow, reply.allow);
  res.body() = reply.response.body;
  res.keep_alive(reply.keep_alive);
  res.prepare_payload();
  http::response_serializer<http::string_body> serializer(res);
  const auto whole = std::chrono::steady_clock::now() + server_->limits.write;
  while (!serializer.is_done()) {
    expire_write_step(whole);
    auto [ec, n] = co_await http::async_write_some(stream_, serializer, nothrow);
    if (ec || closed_for_room_) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::linger_and_close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(LINGER);
  std::size_t drained = 0;
  while (drained < LINGER_BYTES) {
    buffer_.clear();
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(READ_CHUNK), nothrow);
    if (ec || closed_for_room_) break;
    drained += n;
  }
  stream_.socket().close(ignored);
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  co_await self->serve();
}

asio::awaitable<void> Connection::serve() {
  struct Leave {
    Server& server;
    Connection* connection;
    ~Leave() { server.remove(connection); }
  } leave{*server_, this};

  // The buffer its heads and bodies made grow is freed as it goes, and
  // counts toward handing memory back: a crowd of large heads would
  // otherwise stay in the allocator for good.
  struct GiveUpBuffer {
    Connection& c;
    ~GiveUpBuffer() {
      c.buffer_.clear();
      c.give_up_buffer();
    }
  } give_up_buffer_at_end{*this};

  for (;;) {
    if (co_await wait_for_request() == Read::Closed) break;
    std::optional<Reply> reply = co_await read_and_answer();
    if (!reply || closed_for_room_) break;
    // Without the token its age counts from the reply: the client may have
    // it, and open another connection, before the write's end is heard
    // here. While the reply waits for the client to read it, and while it
    // lingers after it, it is a candidate for room again.
    if (!shown_token_) room_turn_.store(server_->next_room_turn(), std::memory_order_relaxed);
    if (!co_await write(*reply)) break;
    if (!reply->keep_alive) {
      co_await linger_and_close();
      co_return;
    }
  }
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

}  // namespace

ServerLimits server_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void set_server_limits(ServerLimits limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

Result<Listener> bind_once(std::uint16_t port) {
  tcp::acceptor acceptor(asio::make_strand(runtime::io()));
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  // Opened with close-on-exec from the start rather than by Asio, which
  // leaves it inheritable: a process started meanwhile would hold the port
  // after the bridge stopped. Non-blocking, so that an accept after a
  // wake-up whose client has gone returns instead of waiting.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(util::os_error_text(errno));
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acceptor.native_non_blocking(true, ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(util::os_error_text(std::error_code(ec)));
  const int watch = ::epoll_create1(EPOLL_CLOEXEC);
  if (watch < 0) return std::unexpected(util::os_error_text(errno));
  // The door's strand is its own: its work never holds up an accept.
  asio::posix::stream_descriptor door(asio::make_strand(runtime::io()));
  door.assign(watch, ec);
  if (ec) {
    ::close(watch);
    return std::unexpected(util::os_error_text(std::error_code(ec)));
  }
  return Listener(std::make_unique<Listener::Impl>(std::move(acceptor), std::move(door)));
}

Result<Listener> bind_loopback(std::uint16_t port) {
  if (port == 0)
    return fail(fmt::format("port {} is not available: {}", port,
                                       "the system would pick a port that no agent knows; choose a port above 1023"));
  auto first = bind_once(port);
  if (first) return first;
  runtime::clock().sleep_for(BIND_RETRY_PAUSE);
  auto second = bind_once(port);
  if (second) return second;
  return fail(fmt::format("port {} is not available: {}", port, second.error()));
}

void serve(Listener listener, std::shared_ptr<const Context> context, runtime::OneshotReceiver<ShutdownSignal> shutdown,
           std::function<void(std::string)> ended_by_itself) {
  auto server = std::make_shared<Server>(std::move(listener.impl_->acceptor), std::move(listener.impl_->door),
                                         std::move(context), server_limits(), std::move(ended_by_itself));
  server->start(std::move(shutdown));
}

}  // namespace selka::mcp
