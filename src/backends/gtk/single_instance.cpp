#include "backends/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "util/os_error.hpp"

namespace selka::backends::gtk {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// A second start's message: its arguments and folder, never more than this.
constexpr std::uint32_t kMaxMessage = 1u << 20;
constexpr char kAck = 'k';
// How long a second start keeps trying to reach a first one that holds the
// lock (it may be between taking the lock and listening, or ending).
constexpr auto kHandOffPatience = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr int kIoTimeoutSeconds = 5;
// How long a second start waits for the running instance to carry its
// request out: one that has only begun its own start (in the background, at
// login or for a search) does it once its start-up is over.
constexpr int kCarryOutSeconds = 30;
// The longest startup id or activation token taken: launchers make them of
// a host name, a program's name, a number and a time, far below this, but
// some put the program's path or its arguments in.
constexpr std::size_t kMaxLaunchId = 4096;
// The proof travels as arguments after the start's own, each a NUL byte,
// its variable's name, '=' and the value. No command line holds an
// argument that begins with NUL, and an instance from before the proof
// (one that runs on after an update, until it restarts) carries the start
// out as it always did, taking them for arguments that are neither links
// nor options.
constexpr std::string_view kProofMark{"\0", 1};
constexpr std::string_view kStartupIdName = "DESKTOP_STARTUP_ID";
constexpr std::string_view kActivationTokenName = "XDG_ACTIVATION_TOKEN";

std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + util::os_error_text(errno);
}

Status ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("cannot create", folder));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text("cannot inspect", folder));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(folder.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(errno_text("cannot make private", folder));
  return {};
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeouts(int fd) {
  timeval send{kIoTimeoutSeconds, 0};
  timeval receive{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_exact(int fd, char* data, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

bool take_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

bool take_text(std::string_view& in, std::string& text) {
  std::uint32_t n = 0;
  if (!take_u32(in, n) || in.size() < n) return false;
  text.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Length-prefixed texts: the arguments may be any bytes, as argv allows.
std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  put_u32(body, static_cast<std::uint32_t>(cwd.size()));
  body += cwd;
  std::string frame;
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  return frame + body;
}

bool decode(std::string_view in, std::vector<std::string>& args, std::string& cwd) {
  std::uint32_t count = 0;
  if (!take_u32(in, count) || count > in.size()) return false;
  args.resize(count);
  for (auto& a : args)
    if (!take_text(in, a)) return false;
  return take_text(in, cwd) && in.empty();
}

std::string proof_argument(std::string_view name, std::string_view value) {
  std::string argument(kProofMark);
  argument.append(name).append("=").append(value);
  return argument;
}

std::vector<std::string> with_proof(std::vector<std::string> args, const shell::ActionProof& proof) {
  if (!proof.startup_id.empty()) args.push_back(proof_argument(kStartupIdName, proof.startup_id));
  if (!proof.activation_token.empty()) args.push_back(proof_argument(kActivationTokenName, proof.activation_token));
  return args;
}

// Takes the proof from after the start's own arguments. A value that can be
// no launch id, or a name of no proof, is dropped with its argument.
shell::ActionProof take_proof(std::vector<std::string>& args) {
  shell::ActionProof proof;
  while (!args.empty() && args.back().starts_with(kProofMark)) {
    const std::string_view argument = std::string_view(args.back()).substr(kProofMark.size());
    const auto equals = argument.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view name = argument.substr(0, equals);
      const std::string_view value = argument.substr(equals + 1);
      if (is_launch_id(value) && name == kStartupIdName) proof.startup_id = value;
      if (is_launch_id(value) && name == kActivationTokenName) proof.activation_token = value;
    }
    args.pop_back();
  }
  return proof;
}

// Waits until the descriptor is ready or the time is up; with no
// descriptor, sleeps the time.
bool wait_ready(int fd, SingleInstance::Ready ready, std::chrono::milliseconds limit) {
  if (fd < 0) {
    std::this_thread::sleep_for(limit);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const short events = ready == SingleInstance::Ready::Writable ? POLLOUT : POLLIN;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd watched{fd, events, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) >= 0 || errno != EINTR) return true;
  }
}

bool fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Unreachable: nobody listens. Busy: the instance's queue of connections
// is full (it is stopped, or slow to take them). Declined: the running
// instance took the connection and closed it without carrying the start
// out (it is ending). GaveUp: the start stopped waiting, asked to end.
enum class HandOff { CarriedOut, Unreachable, Busy, Declined, GaveUp };

// The one time a second start has for all its tries, on the clock and with
// the way of waiting it was given.
class Patience {
 public:
  Patience(SingleInstance::Wait wait, SingleInstance::Clock clock)
      : wait_(std::move(wait)), clock_(std::move(clock)), end_(now() + std::chrono::seconds(kCarryOutSeconds)) {}

  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  bool over() const { return now() >= end_; }
  // Waits for the descriptor, or the time alone with -1, at most until the
  // end; false when the start is to end at once.
  bool wait(int fd, SingleInstance::Ready ready, std::chrono::milliseconds limit) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - now());
    limit = std::clamp(left, std::chrono::milliseconds(0), limit);
    return wait_ ? wait_(fd, ready, limit) : wait_ready(fd, ready, limit);
  }
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(end_ - now()), std::chrono::milliseconds(0));
  }

 private:
  SingleInstance::Wait wait_;
  SingleInstance::Clock clock_;
  std::chrono::steady_clock::time_point end_;
};

// Writes the whole request on the non-blocking socket, waiting for room as
// long as the start may.
Result<HandOff> send_request(int fd, std::string_view frame, const Patience& patience) {
  while (!frame.empty()) {
    const ssize_t w = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (w > 0) {
      frame.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (patience.over())
        return std::unexpected("the running instance did not take the start within " +
                               std::to_string(kCarryOutSeconds) + " s");
      if (!patience.wait(fd, SingleInstance::Ready::Writable, patience.left())) return HandOff::GaveUp;
      continue;
    }
    return HandOff::Declined;
  }
  return HandOff::CarriedOut;
}

// One try. The socket is non-blocking from the start: a connect to an
// instance whose queue is full would otherwise wait, deaf to the exit
// signals and to the time, until the instance took it.
Result<HandOff> hand_off(const std::filesystem::path& socket_path, std::string_view frame,
                         const Patience& patience) {
  sockaddr_un addr{};
  if (!fill_address(addr, socket_path)) return std::unexpected("socket path too long: " + socket_path.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected("cannot create a socket: " + util::os_error_text(errno));
  int connected = 0;
  do connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    const int error = errno;
    ::close(fd);
    return error == EAGAIN ? HandOff::Busy : HandOff::Unreachable;
  }
  if (!peer_is_same_user(fd)) {
    ::close(fd);
    return std::unexpected("the running instance's socket " + socket_path.string() + " belongs to another user");
  }
  auto sent = send_request(fd, frame, patience);
  if (!sent || *sent != HandOff::CarriedOut) {
    ::close(fd);
    return sent;
  }
  if (!patience.wait(fd, SingleInstance::Ready::Readable, patience.left())) {
    ::close(fd);
    return HandOff::GaveUp;
  }
  char ack = 0;
  ssize_t r = 0;
  do r = ::recv(fd, &ack, 1, MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (r == 1 && ack == kAck) return HandOff::CarriedOut;
  if (r < 0 && (error == EAGAIN || error == EWOULDBLOCK))
    return std::unexpected("the running instance took the start but did not carry it out within " +
                           std::to_string(kCarryOutSeconds) + " s");
  return HandOff::Declined;
}

}  // namespace

bool is_launch_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxLaunchId) return false;
  if (!g_utf8_validate_len(text.data(), static_cast<gsize>(text.size()), nullptr)) return false;
  for (const char* c = text.data(); c < text.data() + text.size(); c = g_utf8_next_char(c))
    if (g_unichar_iscntrl(g_utf8_get_char(c))) return false;
  return true;
}

shell::ActionProof launch_proof_from_environment() {
  const auto taken = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value && is_launch_id(value) ? std::string(value) : std::string();
  };
  return shell::ActionProof{.startup_id = taken(kStartupIdName), .activation_token = taken(kActivationTokenName)};
}

std::filesystem::path instance_folder(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / std::string(identifier);
  return std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
}

Result<SingleInstance::Claim> SingleInstance::claim(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& args, const std::string& cwd,
                                                    const shell::ActionProof& proof, Handler handler, Wait wait,
                                                    Clock clock) {
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  const auto lock_path = folder / kLockName;
  const auto socket_path = folder / kSocketName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text("cannot open", lock_path));

  const Patience patience(std::move(wait), std::move(clock));
  const auto handed_over = [lock_fd](Result<Claim> outcome) {
    ::close(lock_fd);
    return outcome;
  };
  std::string frame;
  auto deadline = patience.now() + kHandOffPatience;
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return handed_over(std::unexpected(errno_text("cannot lock", lock_path)));
    // The instance drops a request over its limit unread: sent, it would be
    // declined on every try.
    if (frame.empty()) frame = encode(with_proof(args, proof), cwd);
    if (frame.size() - sizeof(std::uint32_t) > kMaxMessage)
      return handed_over(std::unexpected("the arguments are too large to hand on to the running instance: " +
                                         std::to_string(frame.size()) + " bytes, at most " +
                                         std::to_string(kMaxMessage)));
    auto sent = hand_off(socket_path, frame, patience);
    if (!sent) return handed_over(std::unexpected(sent.error()));
    if (*sent == HandOff::CarriedOut || *sent == HandOff::GaveUp)
      return handed_over(Claim{.gave_up = *sent == HandOff::GaveUp});
    // An instance that is ending gives the lock up in a moment: this start
    // then takes its place. One whose queue is full is there, and may take
    // the start yet. Neither keeps the start beyond its one wait.
    if (*sent != HandOff::Unreachable) deadline = patience.now() + kHandOffPatience;
    if (*sent == HandOff::Busy && patience.over())
      return handed_over(std::unexpected("the running instance did not take the start within " +
                                         std::to_string(kCarryOutSeconds) + " s"));
    if (patience.now() > deadline || patience.over())
      return handed_over(
          std::unexpected("another instance is running but does not answer on " + socket_path.string()));
    if (!patience.wait(-1, Ready::Readable, kRetryPause)) return handed_over(Claim{.gave_up = true});
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  self->handler_ = std::move(handler);
  sockaddr_un addr{};
  if (!fill_address(addr, socket_path)) return std::unexpected("socket path too long: " + socket_path.string());
  ::unlink(socket_path.c_str());  // left behind by an instance that ended without cleaning up
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return std::unexpected("cannot create a socket: " + util::os_error_text(errno));
  if (::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(errno_text("cannot bind", socket_path));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(self->listen_fd_, 16) != 0) return std::unexpected(errno_text("cannot listen on", socket_path));
  self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->wake_fd_ < 0) return std::unexpected("cannot create an event descriptor: " + util::os_error_text(errno));
  self->listener_ = std::thread([s = self.get()] { s->listen_loop(); });
  return Claim{std::move(self)};
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (released_.exchange(true)) return;
  if (listener_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  listen_fd_ = wake_fd_ = lock_fd_ = -1;
}

void SingleInstance::listen_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(Reply(fd));
    }
  }
}

// The connection stays open, held by the reply, until the request has been
// carried out or dropped.
void SingleInstance::serve(Reply reply) {
  const int fd = reply.fd_;
  if (!peer_is_same_user(fd)) return;
  set_timeouts(fd);
  std::uint32_t size = 0;
  if (!read_exact(fd, reinterpret_cast<char*>(&size), sizeof size) || size > kMaxMessage) return;
  std::string body(size, '\0');
  if (!read_exact(fd, body.data(), size)) return;
  std::vector<std::string> args;
  std::string cwd;
  if (!decode(body, args, cwd)) return;
  shell::ActionProof proof = take_proof(args);
  if (handler_) handler_(std::move(args), std::move(cwd), std::move(proof), std::move(reply));
}

SingleInstance::Reply& SingleInstance::Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SingleInstance::Reply::~Reply() {
  if (fd_ >= 0) ::close(fd_);
}

void SingleInstance::Reply::carried_out() {
  if (fd_ < 0) return;
  write_all(fd_, &kAck, 1);
  ::close(std::exchange(fd_, -1));
}

}  // namespace selka::backends::gtk
