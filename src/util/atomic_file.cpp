#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "util/os_error.hpp"

namespace selka::util {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::error_code> fail() { return std::unexpected(last_os_error()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close() reports deferred write errors (NFS, quotas); they count.
  bool close() {
    if (fd_ < 0) return true;
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A name nobody else picks: the process, a counter and the time.
fs::path temp_name_for(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return path.parent_path() / ("." + path.filename().string() + ".tmp." + std::to_string(::getpid()) +
                               "." + std::to_string(counter++) + "." + std::to_string(stamp));
}

void sync_dir(const fs::path& dir) {
  // The rename is already done: a folder that cannot be flushed (some file
  // systems refuse fsync on folders) does not make the write a failure.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                       mode_t mode) {
  if (path.filename().empty()) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  fs::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = temp_name_for(path);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw < 0 && errno != EEXIST) return fail();
  }
  if (raw < 0) return fail();
  Fd fd(raw);
  auto abandon = [&](std::error_code ec) {
    fd.close();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // The umask applies to open(); the file gets exactly the mode asked for.
  if (::fchmod(fd.get(), mode) != 0) return abandon(last_os_error());
  if (!write_all(fd.get(), bytes)) return abandon(last_os_error());
  if (::fsync(fd.get()) != 0) return abandon(last_os_error());
  if (!fd.close()) return abandon(last_os_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(last_os_error());
  sync_dir(path.parent_path());
  return {};
}

std::expected<void, std::error_code> ensure_dir(const fs::path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::error_code(EEXIST, std::system_category()));
  }
  if (errno != ENOENT) return fail();
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = ensure_dir(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another thread or process made it meanwhile: fine when it is a folder.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail();
  }
  if (::chmod(path.c_str(), mode) != 0) return fail();
  return {};
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail();
  Fd fd(raw);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace selka::util
