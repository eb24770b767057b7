#include "shell_plugins/tray_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell_plugins/menu_model.hpp"
#include "util/png.hpp"

namespace selka::shell_plugins {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTrayFolderName = "tray-icons";

// The program's private folder for files that live as long as it runs: in
// $XDG_RUNTIME_DIR, else in the temporary folder.
fs::path program_folder(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return fs::path(runtime) / identifier;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / (identifier + "-" + std::to_string(::getuid()));
}

// A folder of ours: made when missing, and refused unless it is a real
// folder (no link) that the user owns and nobody else may write to.
Result<fs::path> private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot make the folder " + folder.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022))
    return std::unexpected("the folder " + folder.string() + " is not a private folder of this user");
  return folder;
}

// Tray ids go into file names: anything but letters, digits, '-' and '_'
// becomes '_'.
std::string file_stem(const std::string& id) {
  std::string out = id;
  for (char& ch : out)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') ch = '_';
  return out;
}

// Writes the PNG under a new name: never over a file that is there.
Result<fs::path> write_icon_file(const fs::path& folder, TrayIcon& tray, const std::vector<std::uint8_t>& png) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path file = folder / (file_stem(tray.state.id) + "-" + std::to_string(++tray.icon_serial) + ".png");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("cannot write the tray icon file " + file.string() + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < png.size()) {
      ssize_t n = ::write(fd, png.data() + written, png.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (written != png.size()) {
      ::unlink(file.c_str());
      return std::unexpected("cannot write the tray icon file " + file.string());
    }
    return file;
  }
  return std::unexpected("cannot find a free name for the tray icon file in " + folder.string());
}

}  // namespace

Result<fs::path> default_tray_folder(const std::string& identifier) {
  auto base = private_folder(program_folder(identifier));
  if (!base) return base;
  return private_folder(*base / kTrayFolderName);
}

void remove_tray_files(ServiceState& state, const std::string& identifier) {
  std::vector<fs::path> files;
  {
    std::lock_guard lock(state.m);
    for (auto& [id, tray] : state.trays) {
      if (tray->state.icon_file) files.push_back(*std::exchange(tray->state.icon_file, std::nullopt));
      tray->written_icon.reset();
    }
  }
  for (const auto& file : files) ::unlink(file.c_str());
  // Only an empty folder goes: what is left in it is not ours.
  ::rmdir((program_folder(identifier) / kTrayFolderName).c_str());
}

Status apply_tray(Call& c, TrayIcon& tray) {
  auto backend = c.backend();
  if (!backend) return std::unexpected(backend.error());
  std::optional<fs::path> old_file, new_file;
  const std::shared_ptr<Image> old_written = tray.written_icon;
  const std::optional<fs::path> old_state_file = tray.state.icon_file;
  if (tray.icon && (!tray.state.icon_file || tray.written_icon != tray.icon)) {
    auto folder = tray.temp_dir ? Result<fs::path>(*tray.temp_dir) : default_tray_folder(c.config().identifier);
    if (!folder) return std::unexpected(folder.error());
    auto png = util::encode_png(tray.icon->pixels);
    if (!png) return std::unexpected(png.error());
    auto file = write_icon_file(*folder, tray, *png);
    if (!file) return std::unexpected(file.error());
    old_file = tray.state.icon_file;
    new_file = *file;
    tray.state.icon_file = *file;
    tray.written_icon = tray.icon;
  } else if (!tray.icon && tray.state.icon_file) {
    old_file = tray.state.icon_file;
    tray.state.icon_file.reset();
    tray.written_icon.reset();
  }
  tray.state.menu.reset();
  if (tray.menu) {
    auto menu = to_shell_menu(*tray.menu, c.config().product_name);
    if (!menu) return std::unexpected(menu.error());
    tray.state.menu = std::move(*menu);
  }
  Status applied = (*backend)->tray_apply(tray.state, menu_activation(c.app(), c.shared_state()));
  if (!applied) {
    // The host never saw the new file: it goes, and the old one stays in use.
    if (new_file) ::unlink(new_file->c_str());
    tray.state.icon_file = old_state_file;
    tray.written_icon = old_written;
    return applied;
  }
  // The host has the new file now; the one before it is ours to remove.
  if (old_file) ::unlink(old_file->c_str());
  return applied;
}

}  // namespace selka::shell_plugins
