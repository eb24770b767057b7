#include "app/save_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <sstream>

#include "json/record.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"

namespace selka::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClosedChannel = "receiving on a closed channel";

// The process's umask without changing it (umask() can only be read by
// setting it, which races with other threads creating files).
mode_t current_umask() {
  std::istringstream status(util::read_file("/proc/self/status").value_or(std::string()));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

// A replaced file keeps its permissions; a new one gets what an ordinary
// create would give it.
mode_t mode_for(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0666 & ~current_umask();
}

// Replacing the file through a temporary one and a rename is what writing
// it would do only for a plain file with one name that the user may write.
// A pipe or device would be swapped for a plain file, the other names of a
// hard link would keep the old text, and a file the user may not write
// would be replaced because the folder allows it. A path with nothing there
// yet is created the same way either way.
bool replace_is_a_write(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// Writes into the file itself, as opening it for writing with truncation
// would: a pipe receives the text, every name of the file sees it.
Status write_through(const fs::path& path, std::string_view contents, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(util::os_error_text(errno));
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::os_error_text(err));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(util::os_error_text(errno));
  return {};
}

}  // namespace

Status write_text(const fs::path& path, std::string_view contents) {
  // A chosen link is written through, as truncating it would.
  std::error_code ec;
  fs::path target = fs::is_symlink(path, ec) ? fs::weakly_canonical(path, ec) : path;
  if (ec) target = path;
  if (!replace_is_a_write(target)) return write_through(target, contents, mode_for(target));
  auto written = util::write_file_atomic(target, contents, mode_for(target));
  if (!written) return std::unexpected(util::os_error_text(written.error()));
  return {};
}

Result<std::optional<std::string>> save_text(shell::ShellHandle app, std::string file_name,
                                             std::string contents) {
  auto [tx, rx] = runtime::oneshot<std::optional<fs::path>>();
  auto posted = app.run_on_main([app, tx = std::move(tx), name = std::move(file_name)]() mutable {
    // The panel belongs to the main thread; anywhere else nothing is shown.
    if (!app.is_main_thread()) {
      tx.send(std::nullopt);
      return;
    }
    tx.send(app->save_panel(std::move(name)));
  });
  if (!posted) return std::unexpected(posted.error());

  // The user may take as long as they like: the command runs on the
  // blocking pool, so the wait holds no worker.
  std::optional<std::optional<fs::path>> answer = rx.wait();
  if (!answer) return fail(kClosedChannel);
  if (!*answer) return std::optional<std::string>();

  const fs::path& path = **answer;
  if (auto written = write_text(path, contents); !written) return std::unexpected(written.error());
  return std::optional<std::string>(json::utf8_lossy(path.string()));
}

}  // namespace selka::app
