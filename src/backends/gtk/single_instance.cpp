#include "backends/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/os_error.hpp"

namespace selka::backends::gtk {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// A second start's message: its arguments and folder, never more than this.
constexpr std::uint32_t kMaxMessage = 1u << 20;
constexpr char kAck = 'k';
// How long a second start keeps trying to reach a first one that holds the
// lock (it may be between taking the lock and listening).
constexpr auto kHandOffPatience = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr int kIoTimeoutSeconds = 5;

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
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

bool fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

enum class HandOff { Delivered, Unreachable };

Result<HandOff> hand_off(const std::filesystem::path& socket_path,
                         const std::vector<std::string>& args, const std::string& cwd) {
  sockaddr_un addr{};
  if (!fill_address(addr, socket_path)) return std::unexpected("socket path too long: " + socket_path.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("cannot create a socket: " + util::os_error_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return HandOff::Unreachable;
  }
  if (!peer_is_same_user(fd)) {
    ::close(fd);
    return std::unexpected("the running instance's socket " + socket_path.string() + " belongs to another user");
  }
  set_timeouts(fd);
  const std::string frame = encode(args, cwd);
  char ack = 0;
  const bool ok = write_all(fd, frame.data(), frame.size()) && read_exact(fd, &ack, 1) && ack == kAck;
  ::close(fd);
  return ok ? HandOff::Delivered : HandOff::Unreachable;
}

}  // namespace

std::filesystem::path instance_folder(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / std::string(identifier);
  return std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
}

Result<SingleInstance::Claim> SingleInstance::claim(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& args,
                                                    const std::string& cwd, Handler handler) {
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  const auto lock_path = folder / kLockName;
  const auto socket_path = folder / kSocketName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text("cannot open", lock_path));

  const auto deadline = std::chrono::steady_clock::now() + kHandOffPatience;
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string error = errno_text("cannot lock", lock_path);
      ::close(lock_fd);
      return std::unexpected(error);
    }
    auto sent = hand_off(socket_path, args, cwd);
    if (!sent || *sent == HandOff::Delivered) {
      ::close(lock_fd);
      if (!sent) return std::unexpected(sent.error());
      return Claim{};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(lock_fd);
      return std::unexpected("another instance is running but does not answer on " + socket_path.string());
    }
    std::this_thread::sleep_for(kRetryPause);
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
      if (fd >= 0) {
        serve(fd);
        ::close(fd);
      }
    }
  }
}

void SingleInstance::serve(int fd) {
  if (!peer_is_same_user(fd)) return;
  set_timeouts(fd);
  std::uint32_t size = 0;
  if (!read_exact(fd, reinterpret_cast<char*>(&size), sizeof size) || size > kMaxMessage) return;
  std::string body(size, '\0');
  if (!read_exact(fd, body.data(), size)) return;
  std::vector<std::string> args;
  std::string cwd;
  if (!decode(body, args, cwd)) return;
  if (handler_) handler_(std::move(args), std::move(cwd));
  write_all(fd, &kAck, 1);
}

}  // namespace selka::backends::gtk
