// Installs an update archive over an installation folder: the archive is
// unpacked into a staging folder beside the installation, checked, and then
// swapped in by renames, so the installation is either the old tree or the
// new one, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>

#include "util/result.hpp"

namespace selka::updater {

// archive: a tar archive (plain or gzip-compressed) whose entries are paths
// relative to the installation root. Entries with absolute paths or ".."
// components, links that lead outside the tree, and entries other than
// files, folders and links are refused. required_file (relative) must be a
// file of the new tree: it is the program that is started after the swap.
// Only one installation runs at a time in the process; a second one is
// refused while the first runs.
Status install_archive(std::span<const std::uint8_t> archive,
                       const std::filesystem::path& root,
                       const std::filesystem::path& required_file);

namespace detail {

using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Moves root aside to `aside`, staging to root, then removes the old tree.
// When staging cannot be moved in, the old tree is moved back.
Status swap_in(const std::filesystem::path& root, const std::filesystem::path& staging,
               const std::filesystem::path& aside, const RenameFn& rename);

}  // namespace detail
}  // namespace selka::updater
