// The window-state service's file: the size and position of the windows the
// program admits (its filter), restored when such a window is created and
// written when the application exits.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace selka::backends::gtk {

// The service's file name in the application-data folder.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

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

  // Reads the file. A missing file is empty; an unreadable or malformed one
  // is ignored as a whole, and entries that are not geometries are skipped.
  void load();
  std::optional<SavedGeometry> get(std::string_view label) const;
  void put(const std::string& label, SavedGeometry geometry);
  // Writes every remembered window, whole, through a temporary file.
  Status save() const;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::map<std::string, SavedGeometry, std::less<>> windows_;
};

}  // namespace selka::backends::gtk
