#include "util/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A name nobody else picks: the process, a counter and the time
// (".NAME.MARK.PID.COUNTER.STAMP"); leftover_of() reads it back. A write's
// temporary file is marked "tmp", a file held by a keeping "held".
constexpr std::string_view kTempMark = "tmp";
constexpr std::string_view kHeldMark = "held";

fs::path own_name_for(const fs::path& path, std::string_view mark) {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return path.parent_path() / ("." + path.filename().string() + "." + std::string(mark) + "." +
                               std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
                               std::to_string(stamp));
}

fs::path temp_name_for(const fs::path& path) { return own_name_for(path, kTempMark); }

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// What one of own_name_for()'s names says: whose it is, and of which file.
struct Leftover {
  std::string_view mark;
  std::string_view name;  // the file's own name
  pid_t pid = 0;
};

std::optional<Leftover> leftover_of(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  std::string_view numbers[3];
  for (int i = 2; i >= 0; --i) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    numbers[i] = name.substr(dot + 1);
    if (!all_digits(numbers[i])) return std::nullopt;
    name = name.substr(0, dot);
  }
  // What is left is ".NAME.MARK", NAME not empty.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 2) return std::nullopt;
  const std::string_view mark = name.substr(dot + 1);
  if (mark != kTempMark && mark != kHeldMark) return std::nullopt;
  // Any number may stand there in a name made by hand: one no process id
  // can be is no leftover of ours.
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(numbers[0].data(), numbers[0].data() + numbers[0].size(), pid);
  if (error != std::errc() || end != numbers[0].data() + numbers[0].size() || pid <= 0) return std::nullopt;
  const std::string_view own = name.substr(1, dot - 1);
  if (own == "." || own == "..") return std::nullopt;
  return Leftover{mark, own, pid};
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int e) const override {
    switch (static_cast<FileError>(e)) {
      case FileError::not_regular: return "not a regular file";
      case FileError::too_large: return "too large";
    }
    return "unknown file error";
  }
};

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<FileIdentity> identity_at(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

// The file as read_file() would open it, without opening it for reading (a
// named pipe, a socket, a file the process may not read are found too).
int open_as_found(const fs::path& path) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

std::atomic<void (*)(KeepStep)> keep_step_hook{nullptr};
std::atomic<bool> keep_without_proc{false};

void reached(KeepStep step) {
  if (auto* hook = keep_step_hook.load()) hook(step);
}

// After the held name's rename to the copy's name. A rename between two
// names of one file does nothing and says it succeeded: where the copy's
// name already led to the file (a keeping whose write then failed, kept
// aside again at the next start; two programs keeping the same file at
// once), the held name is still there, a second name of the copy. Nobody
// else makes a name of this process's own, so what is there is ours.
void let_go_of(const fs::path& held) { (void)::unlink(held.c_str()); }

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

const std::error_category& file_error_category() {
  static const FileErrorCategory category;
  return category;
}

std::error_code make_error_code(FileError e) { return {static_cast<int>(e), file_error_category()}; }

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t limit,
                                                      std::optional<FileIdentity>* read) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return fail();
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail();
  if (read) *read = identity_of(st);
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileError::not_regular));
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit)
    return std::unexpected(make_error_code(FileError::too_large));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    // Files of /proc and /sys say 0 bytes and hold more.
    if (static_cast<std::size_t>(n) > limit - out.size()) return std::unexpected(make_error_code(FileError::too_large));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<FileIdentity> identify_file(const fs::path& path) {
  Fd found(open_as_found(path));
  return identity_at(found.get());
}

std::expected<KeptAs, std::error_code> keep_file_as(const fs::path& path, const FileIdentity& expected,
                                                    const fs::path& to) {
  Fd found(open_as_found(path));
  if (found.get() < 0) {
    if (errno == ENOENT) return KeptAs::NotThere;
    return fail();
  }
  struct stat st {};
  if (::fstat(found.get(), &st) != 0) return fail();
  if (identity_of(st) != expected) return KeptAs::NotThere;
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  reached(KeepStep::Found);
  // The file takes the name under a name of its own first: `to` is only
  // ever replaced by the file checked, whole. The name held is one the
  // start's sweep never removes while it is the file's only one.
  const fs::path held = own_name_for(path, kHeldMark);
  // A link to what the descriptor holds is a link to the file checked, even
  // if another has taken its name since.
  const std::string opened = "/proc/self/fd/" + std::to_string(found.get());
  if (!keep_without_proc.load() &&
      ::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, held.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    reached(KeepStep::Linked);
    if (::rename(held.c_str(), to.c_str()) == 0) {
      let_go_of(held);
      return KeptAs::Linked;
    }
    const std::error_code error = last_os_error();
    ::unlink(held.c_str());
    return std::unexpected(error);
  }
  // A move takes whatever has the name at that moment: checked once moved.
  if (::rename(path.c_str(), held.c_str()) != 0) return fail();
  reached(KeepStep::Moved);
  Fd moved(open_as_found(held));
  if (identity_at(moved.get()) == expected) {
    reached(KeepStep::Checked);
    if (::rename(held.c_str(), to.c_str()) == 0) {
      let_go_of(held);
      return KeptAs::Moved;
    }
    const std::error_code error = last_os_error();
    // Back in its place, unless a newer file took it: then it stays where
    // it is, never removed.
    (void)::renameat2(AT_FDCWD, held.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    return std::unexpected(error);
  }
  reached(KeepStep::FoundAnother);
  // Another file came in its place: back there, unless a newer one took it
  // since, which would have replaced it anyway.
  if (::renameat2(AT_FDCWD, held.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) ::unlink(held.c_str());
  return KeptAs::NotThere;
}

fs::path unreadable_copy_of(const fs::path& path) {
  fs::path copy = path;
  copy += ".unreadable";
  return copy;
}

void set_keep_file_test_hooks(KeepFileTestHooks hooks) {
  keep_step_hook.store(hooks.at);
  keep_without_proc.store(hooks.without_proc);
}

void remove_temporary_leftovers(const fs::path& folder) {
  // Through a link too: a data folder moved to another disk and linked
  // back is the folder the program writes in.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  DIR* listing = ::fdopendir(dir);
  if (!listing) {
    ::close(dir);
    return;
  }
  std::vector<std::string> temporary, held;
  while (const dirent* entry = ::readdir(listing)) {
    const auto leftover = leftover_of(entry->d_name);
    if (!leftover || leftover->pid == ::getpid() || process_runs(leftover->pid)) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (leftover->mark == kHeldMark) held.emplace_back(entry->d_name);
    else if (S_ISREG(st.st_mode)) temporary.emplace_back(entry->d_name);
  }
  for (const auto& name : temporary) ::unlinkat(dir, name.c_str(), 0);
  for (const auto& name : held) {
    const std::string own(leftover_of(name)->name);
    struct stat kept {};
    if (::fstatat(dir, name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) continue;
    struct stat there {}, copy {};
    const bool named = ::fstatat(dir, own.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    const bool copied = ::fstatat(dir, unreadable_copy_of(own).c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0;
    const auto is_kept = [&](const struct stat& st) { return st.st_dev == kept.st_dev && st.st_ino == kept.st_ino; };
    // Linked, not yet renamed, the file still has its name; or it reached
    // its copy's name and the held name stayed beside it. Its bytes are
    // kept there either way. Put back as NAME once that was free, it would
    // come back as a damaged file after a reset, and be kept aside over a
    // newer copy.
    if ((named && is_kept(there)) || (copied && is_kept(copy))) {
      ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    // Another file has the name now: this one stays where it is.
    if (named) continue;
    // Moved, not yet renamed: back to its name, never over another file.
    (void)::renameat2(dir, name.c_str(), dir, own.c_str(), RENAME_NOREPLACE);
  }
  ::closedir(listing);
}

}  // namespace selka::util
