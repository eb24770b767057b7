#include "file_ops.hpp"

#include <cstdlib>
#include <filesystem>

#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"

namespace selka::harness {

namespace {

namespace fs = std::filesystem;

// The folder a relative path is taken from: HOME, the configuration folder
// (XDG_CONFIG_HOME, else HOME/.config, where autostart entries live) or the
// program's data folder.
Result<fs::path> base_folder(std::string_view under) {
  const char* home = std::getenv("HOME");
  if (under == "home") {
    if (!home || !*home) return fail("HOME is not set");
    return fs::path(home);
  }
  if (under == "config") {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
    if (!home || !*home) return fail("HOME is not set");
    return fs::path(home) / ".config";
  }
  if (under == "data") {
    if (auto dir = util::application_data_dir()) return *dir;
    return fail("no application data directory");
  }
  return fail("field `under` must be \"home\", \"config\" or \"data\"");
}

}  // namespace

// `path` (relative, without "..") under `under`, holding exactly `text`;
// missing folders on the way are made.
OpResult op_file_write(Session&, const json::Value& line) {
  auto under = text_field(line, "under", "home");
  auto relative = text_field(line, "path");
  auto text = text_field(line, "text");
  if (!under) return std::unexpected(under.error());
  if (!relative) return std::unexpected(relative.error());
  if (!text) return std::unexpected(text.error());
  const fs::path rel(*relative);
  bool inside = !rel.empty() && rel.is_relative() && rel.has_filename();
  for (const auto& part : rel)
    if (part == "..") inside = false;
  if (!inside) return fail("field `path` must name a file inside the folder");
  auto base = base_folder(*under);
  if (!base) return std::unexpected(base.error());
  const fs::path path = *base / rel;
  if (auto made = util::ensure_dir(path.parent_path(), 0700); !made)
    return std::unexpected(util::os_error_text(made.error()));
  if (auto written = util::write_file_atomic(path, *text, 0600); !written)
    return std::unexpected(util::os_error_text(written.error()));
  return json::Value{{"ok", nullptr}};
}

}  // namespace selka::harness
