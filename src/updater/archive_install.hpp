// Installs an update archive over the program's own folder: the archive is
// unpacked into a staging folder beside it, checked and listed, and then the
// two folders are exchanged in one step, so the folder holds either the old
// tree or the new one, never a mix and never nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>

#include "util/result.hpp"

namespace selka::updater {

// What an archive may unpack to. Gzip shrinks a run of zeros a
// thousandfold, so the download's cap alone bounds nothing on disk.
struct UnpackLimits {
  std::uint64_t max_bytes;    // the sum of the files' sizes
  std::uint64_t max_entries;  // every entry, folders and links included
};

// archive: a tar archive (plain or gzip-compressed) whose entries are paths
// relative to the installation root. Entries with absolute paths or ".."
// components, links that lead outside the tree, entries other than files,
// folders and links, and names that cannot be a line of UTF-8 text are
// refused, as is an archive past the limits. required_file (relative) must
// be a file of the new tree: it is the program that is started after the
// swap. root must be the program's own folder (program_folder.hpp); the new
// tree gets its own list. The staging folders that installations killed on
// the way left beside root (".<root's name>.staging-XXXXXX") go first. Only
// one installation runs at a time in the process; a second one is refused
// while the first runs.
Status install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& root,
                       const std::filesystem::path& required_file, const UnpackLimits& limits);

namespace detail {

// The points an installation passes, in order; a process that ends at any
// of them leaves a whole program in place.
enum class Step { Staged, Unpacked, Listed, Flushed, Exchanged, OldRemoved };

struct InstallHooks {
  // Called as each step is done.
  std::function<void(Step)> after;
  // Swaps the two folders in one step; renameat2 with RENAME_EXCHANGE when
  // empty.
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> exchange;
};

Status install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& root,
                       const std::filesystem::path& required_file, const UnpackLimits& limits,
                       const InstallHooks& hooks);

}  // namespace detail
}  // namespace selka::updater
