// Whole-file writes that never leave a half-written file behind.
#pragma once

#include <expected>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

namespace selka::util {

// Writes bytes to a temporary file in the same folder, created with `mode`
// from the start (the umask does not weaken it), flushes it to disk, renames
// it over `path` and flushes the folder. On failure the temporary file is
// removed and `path` keeps its old content. Errors are OS codes; print them
// with os_error_text().
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode);

// Creates the folder and any missing parents; the folders it creates get
// exactly `mode`. An existing folder is fine; an existing non-folder is EEXIST.
std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& path, mode_t mode);

// Which file a name led to: the same one as long as it is neither replaced
// (a write by rename makes a new file) nor changed in place.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file the name leads to now, as read_file() finds it (through links;
// a link that leads nowhere, a loop, is itself the file); nothing when
// there is none or it cannot be looked at.
std::optional<FileIdentity> identify_file(const std::filesystem::path& path);

// What keeps a file from being read, beside the system's own errors. A
// folder in the file's place gives the system's EISDIR.
enum class FileError {
  not_regular = 1,  // a named pipe, a socket, a device
  too_large,        // more bytes than the reader takes
};
const std::error_category& file_error_category();
std::error_code make_error_code(FileError e);

// What read_file() takes unless told otherwise: far more than any file it
// reads holds (settings, /proc and /sys entries), far less than memory.
inline constexpr std::size_t kReadLimit = 16u * 1024 * 1024;

// The whole content of a regular file of at most `limit` bytes. It never
// waits on the file: opened without blocking, it must be a regular file (a
// named pipe in its place would hold the reader until someone writes), and
// its size is checked before it is read (a file that grows past the limit
// while it is read counts as too large too).
// When `read` is given, it receives the identity of the file opened, also
// when that is then refused.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t limit = kReadLimit,
                                                      std::optional<FileIdentity>* read = nullptr);

// Where a file that could not be used is kept before it is replaced: the
// name keep_file_as() is given for it, and the one the start's sweep looks
// at for a copy of a file held on its way there.
std::filesystem::path unreadable_copy_of(const std::filesystem::path& path);

// How keep_file_as() went.
enum class KeptAs {
  Linked,    // `to` is a second name of the file, which keeps its own
  Moved,     // the file has only the name `to` now
  NotThere,  // the name no longer leads to that file: nothing was done
};

// Gives the file `path` leads to the name `to` (replacing what `to` was)
// when it is still the file `expected` identifies, by a hard link, or by a
// move where the file system has none (or the file is on another one). A
// file that took its place meanwhile is never given the name: what is
// linked is the very file checked, and what was moved is checked before it
// takes the name (put back when it is another). A folder is never given it.
// `to` is in the folder of `path`. On its way to `to` the file is held
// under a name of its own in that folder (".NAME.held.PID.COUNTER.STAMP",
// NAME the file's name), which remove_temporary_leftovers() never removes
// while it holds the only copy: at every moment of the keeping, a process
// ended at any point of it included, the file has a name that lasts. A
// keeping that ends leaves no held name, also where `to` already led to
// the file.
std::expected<KeptAs, std::error_code> keep_file_as(const std::filesystem::path& path, const FileIdentity& expected,
                                                    const std::filesystem::path& to);

// Cleans up, in `folder`, after writes and keepings whose process ended in
// the middle, going by the names write_file_atomic() and keep_file_as()
// give their files, of processes that no longer run. A temporary file of a
// write is removed: its content never took the file's name. A file held by
// a keeping goes back to the name it was taken from when that name is free
// (it was moved from there and never reached its copy's name); a second
// name of the file still there, or of its copy (unreadable_copy_of()), is
// removed; anything else is left as it is, under its name: it may be all
// that is left of a file found unusable.
// Nothing else is touched. Failures are ignored.
void remove_temporary_leftovers(const std::filesystem::path& folder);

// For tests only: the steps of keep_file_as(), between which a test stops
// a process of its own (a child that _exit()s there) to see what a kill at
// that moment leaves.
enum class KeepStep {
  Found,        // the name leads to the file expected: nothing done yet
  Linked,       // held as a second name of the file, before it takes `to`
  Moved,        // moved to its held name, not yet checked
  Checked,      // moved, and found to be the file expected: before it takes `to`
  FoundAnother, // moved, and found to be another file: before it goes back
};
struct KeepFileTestHooks {
  // Called at each step, in the keeping process.
  void (*at)(KeepStep) = nullptr;
  // The link through the open descriptor fails, as it does where /proc is
  // not mounted (a mount namespace without it): the file is moved.
  bool without_proc = false;
};
void set_keep_file_test_hooks(KeepFileTestHooks hooks);

}  // namespace selka::util

template <>
struct std::is_error_code_enum<selka::util::FileError> : std::true_type {};
