// The window-state service: the size and position of the windows that the
// program's filter admits are kept in ".window-state.json" in the
// application-data folder, given back when such a window is created and
// written when the application exits.
#include "backends/headless/core.hpp"
#include "backends/headless/window.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace selka::backends::headless {

namespace {

constexpr const char* kStateFile = ".window-state.json";

std::optional<std::filesystem::path> state_file() {
  auto dir = util::application_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kStateFile;
}

// The stored object, or an empty one when the file is missing or unreadable.
json::Value read_state() {
  auto path = state_file();
  if (!path) return json::Value::object();
  auto text = util::read_file(*path);
  if (!text) return json::Value::object();
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return json::Value::object();
  return std::move(*parsed);
}

}  // namespace

void HeadlessCore::restore_window_state(HeadlessWindow& window) {
  if (!def_.window_state_filter || !def_.window_state_filter(window.label())) return;
  json::Value all = read_state();
  auto it = all.find(window.label());
  if (it == all.end() || !it->is_object()) return;
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto f = it->find(key);
    if (f == it->end() || !f->is_number_integer()) return std::nullopt;
    return f->get<std::int64_t>();
  };
  auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
  auto& s = window.state();
  if (x && y) s.position = {static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
  if (width && height && *width > 0 && *height > 0)
    s.size = {static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

void HeadlessCore::save_window_state() {
  if (!def_.window_state_filter) return;
  {
    std::lock_guard lock(windows_m_);
    for (const auto& w : windows_)
      if (def_.window_state_filter(w->label()))
        remembered_geometry_[w->label()] = shell::Rect{w->state().position, w->state().size};
  }
  if (remembered_geometry_.empty()) return;
  auto path = state_file();
  if (!path) return;
  json::Value all = read_state();
  for (const auto& [label, rect] : remembered_geometry_) {
    json::Value entry = json::Value::object();
    entry["width"] = rect.size.width;
    entry["height"] = rect.size.height;
    entry["x"] = rect.position.x;
    entry["y"] = rect.position.y;
    all[label] = std::move(entry);
  }
  // A failure to keep the state costs only the next start's placement.
  if (util::ensure_dir(path->parent_path(), 0700))
    (void)util::write_file_atomic(*path, json::write_compact(all), 0644);
}

}  // namespace selka::backends::headless
