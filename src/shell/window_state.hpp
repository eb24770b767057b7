// The window-state service's file: the size and position of the windows the
// program admits (its filter). The file is read once, when the application
// is built; an admitted window gets its stored geometry when it is created,
// and the file is written when the application exits, with the admitted
// windows alive then. Entries of other windows are kept as they were read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace selka::shell {

// The service's file name in the application-data folder.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// The most it may hold: a record for each of a few windows.
inline constexpr std::size_t kWindowStateFileLimit = 1024 * 1024;

// Inner size and outer position, in physical pixels.
struct SavedGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class WindowStateFile {
 public:
  // No path: nothing is remembered across runs (no application-data folder).
  explicit WindowStateFile(std::optional<std::filesystem::path> path);
  // The file in the application-data folder, when there is one.
  static WindowStateFile in_application_data();

  // Reads the file. A missing file is empty; an unreadable or malformed one
  // is ignored as a whole, said in one line and kept aside before it is
  // replaced (util/unusable_file.hpp). An entry that is not a whole geometry
  // with a size (width and height above 0) is dropped: it is neither
  // restored nor written back.
  void load();
  std::optional<SavedGeometry> get(std::string_view label) const;
  void put(const std::string& label, SavedGeometry geometry);
  // Writes every remembered window, whole, through a temporary file. The
  // file is read again first: one found unusable then (another program's,
  // since load()) is said and kept aside before it is replaced.
  Status save() const;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::map<std::string, SavedGeometry, std::less<>> windows_;
};

}  // namespace selka::shell
