/*
 * Holds the system-side state behind one mutex: the monitor list, tray icons by id, injected
 * failures keyed by operation and label, and a first-in first-out queue of dialog answers. Every
 * accessor locks and returns a copy, so the core can read from any thread while tests change the
 * state.
 */
#include "backends/headless/environment.hpp"

namespace selka::backends::headless {

shell::Monitor default_monitor() {
  shell::Monitor m;
  m.name = "HEADLESS-1";
  m.frame = shell::Rect{{0, 0}, {1920, 1080}};
  m.work_area = shell::Rect{{0, 0}, {1920, 1040}};
  m.scale_factor = 1.0;
  return m;
}

Environment::Environment(std::vector<shell::Monitor> monitors, bool positions_known)
    : positions_known_(positions_known) {
  // Only construction substitutes the default monitor; set_monitors keeps an empty list as given.
  if (monitors.empty()) monitors.push_back(default_monitor());
  monitors_ = std::move(monitors);
}

std::vector<shell::Monitor> Environment::monitors() const {
  std::lock_guard lock(m_);
  return monitors_;
}

void Environment::set_monitors(std::vector<shell::Monitor> monitors) {
  std::lock_guard lock(m_);
  monitors_ = std::move(monitors);
}

std::optional<shell::TrayIconInfo> Environment::tray_icon(std::string_view id) const {
  std::lock_guard lock(m_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return shell::TrayIconInfo{it->first, it->second};
}

void Environment::set_tray_icon(std::string id, std::optional<shell::Rect> rect) {
  std::lock_guard lock(m_);
  trays_[std::move(id)] = rect;
}

void Environment::remove_tray_icon(const std::string& id) {
  std::lock_guard lock(m_);
  trays_.erase(id);
}

std::optional<std::string> Environment::failure(std::string_view op, std::string_view label) const {
  std::lock_guard lock(m_);
  // The exact label is tried first, then the empty one. With failures set for ("show", "main") and
  // ("show", ""), label "main" gets its own text and any other label gets the shared one.
  for (std::string_view key : {label, std::string_view{}}) {
    auto it = failures_.find(std::pair<std::string, std::string>(op, key));
    if (it != failures_.end()) return it->second;
  }
  return std::nullopt;
}

void Environment::set_failure(std::string op, std::string label, std::optional<std::string> text) {
  std::lock_guard lock(m_);
  auto key = std::make_pair(std::move(op), std::move(label));
  // A nullopt text clears the failure for that exact pair only.
  if (text) failures_[key] = std::move(*text);
  else failures_.erase(key);
}

void Environment::queue_answers(std::vector<DialogAnswer> answers) {
  std::lock_guard lock(m_);
  // New answers go behind those already queued, so dialogs consume them in arrival order.
  for (auto& a : answers) answers_.push_back(std::move(a));
}

DialogAnswer Environment::next_answer() {
  std::lock_guard lock(m_);
  // An empty queue answers with a cancel rather than blocking.
  if (answers_.empty()) return DialogAnswer::cancel();
  DialogAnswer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

}  // namespace selka::backends::headless
