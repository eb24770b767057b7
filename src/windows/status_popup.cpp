#include "windows/status_popup.hpp"

#include <unistd.h>

#include <system_error>

#include "config/window_labels.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "windows/popups.hpp"

namespace selka::windows {

namespace {

constexpr std::string_view kMarkerName = "status-popup-open";

// Whatever stands at the path counts: the marker's content is never read.
bool marker_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A failed query counts as hidden, so the user gets the popup rather than
// nothing.
bool shown(const shell::ShellWindow& window) {
  auto visible = window.is_visible();
  return visible && *visible;
}

}  // namespace

std::optional<std::filesystem::path> status_popup_marker_path(shell::ShellHandle) {
  auto dir = util::application_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kMarkerName;
}

void set_status_popup_marker(shell::ShellHandle app, bool open) {
  auto path = status_popup_marker_path(app);
  if (!path) return;
  if (!open) {
    (void)::unlink(path->c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  // Through a temporary file and a rename: a crash mid-write must not leave
  // a half-made marker (or, worse, truncate a file that was there).
  (void)util::write_file_atomic(*path, "1", 0644);
}

Status toggle_status_window(shell::ShellHandle app) {
  auto window = ensure_popup_window(app, config::kStatusPopupLabel);
  if (!window) return std::unexpected(std::move(window.error()));
  if (shown(*window)) {
    (void)window->hide();
    set_status_popup_marker(app, false);
  } else {
    (void)window->show();
    (void)window->set_focus();
    set_status_popup_marker(app, true);
  }
  return {};
}

Status restore_status_window(shell::ShellHandle app) {
  auto window = ensure_popup_window(app, config::kStatusPopupLabel);
  if (!window) return std::unexpected(std::move(window.error()));
  auto path = status_popup_marker_path(app);
  if (!path || !marker_present(*path)) return {};
  if (!shown(*window)) (void)window->show();
  return {};
}

std::vector<commands::CommandDescriptor> status_popup_commands() {
  using namespace commands;
  std::vector<CommandDescriptor> rows;
  rows.push_back(make_command("toggle_status_window", Mode::Async, toggle_status_window, Handle{}));
  rows.push_back(make_command("restore_status_window", Mode::Async, restore_status_window, Handle{}));
  return rows;
}

}  // namespace selka::windows
