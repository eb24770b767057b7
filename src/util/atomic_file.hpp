// Whole-file writes that never leave a half-written file behind.
#pragma once

#include <expected>
#include <filesystem>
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

// The whole content of a file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace selka::util
