// The program's own folder: the one the installation made for the program
// alone, whose .installed-files names everything the installation put
// there. An update replaces only such a folder, so it never takes away
// files that something else keeps beside the program.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace selka::updater {

// The list's name, inside the folder it lists.
inline constexpr std::string_view kInstalledFilesName = ".installed-files";

// Succeeds when the folder's list exists (a file, not a link) and names
// every entry found in the folder, links not followed. Otherwise the error
// names the folder and the missing list or the first entry the list lacks.
Status check_own_folder(const std::filesystem::path& folder);

// Writes the folder's list anew: one line per entry in it, its own name
// included. Whatever held the list's name before is replaced.
Status write_installed_files(const std::filesystem::path& folder);

}  // namespace selka::updater
