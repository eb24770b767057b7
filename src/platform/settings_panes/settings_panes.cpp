#include "platform/settings_panes/settings_panes.hpp"

#include <mutex>

#include "util/detached.hpp"
#include "util/os_error.hpp"

namespace selka::platform::settings_panes {

namespace {

std::mutex& path_mutex() {
  static std::mutex m;
  return m;
}
std::string& path() {
  static std::string p = "/usr/bin/gnome-control-center";
  return p;
}

}  // namespace

std::string opener_path() {
  std::lock_guard lock(path_mutex());
  return path();
}

void set_opener_path(std::string absolute_path) {
  std::lock_guard lock(path_mutex());
  path() = std::move(absolute_path);
}

std::string_view pane_argument(Pane pane) {
  switch (pane) {
    case Pane::Notifications: return "notifications";
    case Pane::Microphone: return "microphone";
    case Pane::Accessibility: return "universal-access";
    case Pane::Calendars:
    case Pane::Contacts: return "online-accounts";
  }
  return "";
}

Status open(Pane pane) {
  const std::string program = opener_path();
  if (auto err = util::spawn_detached(program, {program, std::string(pane_argument(pane))}))
    return fail(util::os_error_text(err));
  return {};
}

}  // namespace selka::platform::settings_panes
