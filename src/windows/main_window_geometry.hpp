// The size and position of "main" from one run to the next: remembered in
// memory while the application runs, written when "main" is closed and at
// exit, read once at start-up and fitted to a monitor before "main" shows.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/sync.hpp"
#include "shell/shell.hpp"

namespace selka::windows {

inline constexpr std::string_view kGeometryFileName = "main-window-geometry.json";
// The most it may hold: one small record.
inline constexpr std::size_t kGeometryFileLimit = 64 * 1024;

// Logical units: the shell's physical values divided by the scale factor.
// width/height are the inner size, x/y the outer frame's top-left corner.
struct Geometry {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  bool operator==(const Geometry&) const = default;
};

// Registered once by restore_main_window_geometry(); until then
// remember_main_window_geometry() and persist_main_window_geometry() do
// nothing.
struct GeometryCache {
  explicit GeometryCache(std::optional<Geometry> stored) : value(std::move(stored)) {}
  runtime::Poisonable<std::optional<Geometry>> value;
  // Whether "main" has been on screen in this run: until it has, the stored
  // file is left as it is.
  std::atomic<bool> shown{false};
};

// The file's compact text: {"width":1080.0,"height":820.0,"x":0.0,"y":25.0}.
std::string geometry_to_text(const Geometry& g);
// The stored form: an object with the four keys in any order, or an array of
// four numbers; the reader's error text otherwise.
Result<Geometry> geometry_from_text(std::string_view text);

// The stored rectangle moved and cut so that it lies wholly inside a
// monitor's work area: the one it overlaps most (the first on a tie), else
// the one "main" is on now, else the primary. None when no monitor is known.
std::optional<Geometry> fit_to_monitors(const Geometry& stored, const std::vector<shell::Monitor>& monitors,
                                        const std::optional<shell::Monitor>& current,
                                        const std::optional<shell::Monitor>& primary);

// application_data_dir/main-window-geometry.json; none without that folder.
std::optional<std::filesystem::path> geometry_path(const shell::ShellHandle& app);

// Main thread. Every failure leaves the program going: a file that cannot
// be used or written is said in one line on standard error (and kept aside
// before it is replaced, util/unusable_file.hpp; the file is read again
// before each write, so that a file another program put in its place since
// is kept aside too). Only the geometry "main"
// has on screen counts: a hidden window's (a start in the background sizes
// it for its first show, unseen) is not remembered, and a run that never
// showed "main" stores nothing. Where the session cannot know the window's
// place (Wayland), the stored place is kept and only the size follows.
void remember_main_window_geometry(const shell::ShellHandle& app, const shell::ShellWindow& main);
void persist_main_window_geometry(const shell::ShellHandle& app);
void restore_main_window_geometry(const shell::ShellHandle& app);

}  // namespace selka::windows
