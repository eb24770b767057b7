#include "util/unusable_file.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace selka::util {
namespace {

// What the next write does with a file reported unusable.
enum class Next { KeepAside, LeaveAlone };

struct Report {
  std::string line;
  Next next = Next::KeepAside;
  std::error_code error;  // why a file left alone is not replaced
  // The file reported: the only one kept aside. Another program may have
  // replaced it since (and kept it aside itself).
  std::optional<FileIdentity> file;
};

// Never destroyed: settings may be read by threads that outlive main.
std::mutex& reported_m = *new std::mutex;
std::map<std::string, Report>& reported = *new std::map<std::string, Report>;

std::error_code os_code(int errnum) { return {errnum, std::system_category()}; }

// Paths and stored values may hold control characters, bidirectional
// controls and stray bytes: shown, not sent.
void say(std::string_view line) { std::fputs((escape_control_characters(line) + "\n").c_str(), stderr); }

void record(const std::filesystem::path& path, std::optional<FileIdentity> file, std::string_view problem,
            std::string_view fallback, Next next, std::error_code error) {
  // The readers' texts may end a sentence; the line goes on after them.
  if (problem.ends_with('.')) problem.remove_suffix(1);
  const std::string what_next = next == Next::KeepAside
                                    ? fmt::format("before it is replaced it is kept as {}", unreadable_copy_of(path).string())
                                    : std::string("it is not replaced");
  std::string line = fmt::format("selka: {}: {}; {}; {}", path.string(), problem, fallback, what_next);
  {
    std::lock_guard lock(reported_m);
    Report& last = reported[path.string()];
    // Said once, but the file kept aside is the one read last.
    const bool said = last.line == line;
    last = Report{line, next, error, file};
    if (said) return;
  }
  say(line);
}

std::optional<Report> report_of(const std::filesystem::path& path) {
  std::lock_guard lock(reported_m);
  if (auto it = reported.find(path.string()); it != reported.end()) return it->second;
  return std::nullopt;
}

std::string size_text(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

// The latest unusable file goes where the one kept before was. A hard link
// keeps it without copying a byte, whatever it is (a named pipe, a file of
// gigabytes); where the file system has none, the file is moved. A folder
// is never moved. Only the file reported is kept: one that has replaced it
// since (another program's, which kept the reported one aside itself) is
// not, and leaves the copy as it is.
std::expected<KeptAs, std::error_code> keep_aside(const std::filesystem::path& path, const Report& report) {
  if (!report.file) return KeptAs::NotThere;
  return keep_file_as(path, *report.file, unreadable_copy_of(path));
}

std::expected<void, std::error_code> make_folder(const std::filesystem::path& folder, std::optional<mode_t> mode) {
  if (mode) return ensure_dir(folder, *mode);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

void report_unusable_file(const std::filesystem::path& path, const FileIdentity& file, std::string_view problem,
                          std::string_view fallback) {
  record(path, file, problem, fallback, Next::KeepAside, {});
}

std::optional<StoredText> read_stored_file(const std::filesystem::path& path, std::size_t limit,
                                           std::string_view fallback) {
  std::optional<FileIdentity> file;
  auto text = read_file(path, limit, &file);
  if (text) return StoredText{std::move(*text), *file};
  const std::error_code error = text.error();
  if (error == std::errc::no_such_file_or_directory) {
    forget_unusable_file(path);
    return std::nullopt;
  }
  std::string problem;
  if (error == FileError::too_large) problem = fmt::format("larger than the {} it may hold", size_text(limit));
  else if (error == FileError::not_regular) problem = "not a regular file (a named pipe, a socket or a device)";
  else if (error == std::errc::is_a_directory) problem = "a folder, not a file";
  else problem = os_error_text(error);
  // What the program may not read it must not replace: it does not know
  // what it would lose. A folder in the file's place is not its to remove.
  const bool leave_alone = error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
                           error == std::errc::is_a_directory;
  // What could not even be opened is told apart by a look of its own.
  if (!file) file = identify_file(path);
  record(path, file, problem, fallback, leave_alone ? Next::LeaveAlone : Next::KeepAside, error);
  return std::nullopt;
}

void forget_unusable_file(const std::filesystem::path& path) {
  std::lock_guard lock(reported_m);
  reported.erase(path.string());
}

std::expected<void, std::error_code> write_stored_file(const std::filesystem::path& path, std::string_view bytes,
                                                       mode_t mode, std::optional<mode_t> folder_mode,
                                                       std::size_t limit) {
  const auto failed = [&](std::string line, std::error_code error) -> std::expected<void, std::error_code> {
    say("selka: " + line);
    return std::unexpected(error);
  };
  const auto cannot_write = [&](std::error_code error) {
    return failed(fmt::format("cannot write {}: {}", path.string(), os_error_text(error)), error);
  };
  if (bytes.size() > limit) return cannot_write(os_code(EFBIG));
  const std::optional<Report> unusable = report_of(path);
  if (unusable && unusable->next == Next::LeaveAlone)
    return failed(fmt::format("{} is not replaced: it could not be read ({})", path.string(),
                              os_error_text(unusable->error)),
                  unusable->error);
  if (auto made = make_folder(path.parent_path(), folder_mode); !made) return cannot_write(made.error());
  if (unusable) {
    if (auto kept = keep_aside(path, *unusable); !kept)
      return failed(fmt::format("{} is not replaced: it cannot be kept as {} ({})", path.string(),
                                unreadable_copy_of(path).string(), os_error_text(kept.error())),
                    kept.error());
  }
  if (auto written = write_file_atomic(path, bytes, mode); !written) return cannot_write(written.error());
  forget_unusable_file(path);
  return {};
}

void remove_stored_file(const std::filesystem::path& path) {
  const std::optional<Report> unusable = report_of(path);
  if (unusable) {
    if (unusable->next == Next::LeaveAlone) return;
    // A file moved aside is no longer there to remove; one that cannot be
    // kept stays.
    auto kept = keep_aside(path, *unusable);
    if (!kept || *kept == KeptAs::Moved) return;
  }
  (void)::unlink(path.c_str());
}

}  // namespace selka::util
