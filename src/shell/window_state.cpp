#include "shell/window_state.hpp"

#include "json/record.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/unusable_file.hpp"

namespace selka::json {

template <>
struct RecordSpec<shell::SavedGeometry> {
  static constexpr std::string_view name = "SavedGeometry";
  static const std::vector<Field<shell::SavedGeometry>>& fields() {
    using G = shell::SavedGeometry;
    static const std::vector<Field<G>> f = {field("width", &G::width), field("height", &G::height),
                                            field("x", &G::x), field("y", &G::y)};
    return f;
  }
};

}  // namespace selka::json

namespace selka::shell {

namespace {

constexpr std::string_view kFallback = "windows open at their default size and place";

// The file's document: none when it is missing, or unusable (said in one
// line, and kept aside before it is replaced).
std::optional<json::Value> read_document(const std::filesystem::path& path) {
  auto text = util::read_stored_file(path, kWindowStateFileLimit, kFallback);
  if (!text) return std::nullopt;
  auto doc = json::parse(text->text);
  if (!doc || !doc->is_object()) {
    util::report_unusable_file(path, text->file, doc ? std::string("not a JSON object") : doc.error(), kFallback);
    return std::nullopt;
  }
  util::forget_unusable_file(path);
  return std::move(*doc);
}

}  // namespace

WindowStateFile::WindowStateFile(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

WindowStateFile WindowStateFile::in_application_data() {
  auto dir = util::application_data_dir();
  if (!dir) return WindowStateFile(std::nullopt);
  return WindowStateFile(*dir / kWindowStateFile);
}

void WindowStateFile::load() {
  windows_.clear();
  if (!path_) return;
  auto doc = read_document(*path_);
  if (!doc) return;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto geometry = json::read_record<SavedGeometry>(it.value());
    if (geometry && geometry->width > 0 && geometry->height > 0) windows_[it.key()] = *geometry;
  }
}

std::optional<SavedGeometry> WindowStateFile::get(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void WindowStateFile::put(const std::string& label, SavedGeometry geometry) { windows_[label] = geometry; }

Status WindowStateFile::save() const {
  if (!path_) return {};
  // Read again first, as the other stored files are before they are
  // written: a damaged file that took the place of the one read at the
  // start is said and kept aside by the write, never overwritten unseen.
  (void)read_document(*path_);
  json::Value doc = json::Value::object();
  for (const auto& [label, geometry] : windows_) doc[label] = json::write_record(geometry);
  if (auto written = util::write_stored_file(*path_, json::write_compact(doc), 0644, 0700, kWindowStateFileLimit);
      !written)
    return std::unexpected(util::os_error_text(written.error()));
  return {};
}

}  // namespace selka::shell
