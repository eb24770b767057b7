#include "shell/core_base.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "runtime/runtime.hpp"
#include "shell/default_menu.hpp"
#include "shell/main_thread.hpp"

namespace selka::shell {

std::string window_not_found(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

CoreBase::CoreBase(AppDefinition def)
    : def_(std::move(def)), deep_links_(def_), window_state_(WindowStateFile::in_application_data()) {}

CoreBase::~CoreBase() {
  // A line's reads hold it on its lane until it is closed.
  for (auto& [label, line] : lines_) line->close();
}

Status CoreBase::admit_core(std::string_view) { return {}; }

// ---- windows ----------------------------------------------------------------------

void CoreBase::add_window(std::shared_ptr<WindowBase> window) {
  std::lock_guard lock(windows_m_);
  windows_.push_back(std::move(window));
}

void CoreBase::remove_window(const std::shared_ptr<WindowBase>& window) {
  {
    std::lock_guard lock(windows_m_);
    std::erase(windows_, window);
  }
  close_page_line(window->label());
}

std::shared_ptr<PageLine> CoreBase::page_line(std::string_view label) {
  std::lock_guard lock(lines_m_);
  auto it = lines_.find(label);
  return it == lines_.end() ? nullptr : it->second;
}

void CoreBase::set_page_line(std::string_view label, std::shared_ptr<PageLine> line) {
  std::shared_ptr<PageLine> old;
  {
    std::lock_guard lock(lines_m_);
    auto& slot = lines_[std::string(label)];
    old = std::exchange(slot, std::move(line));
  }
  if (old) old->close();
}

void CoreBase::close_page_line(std::string_view label) {
  std::shared_ptr<PageLine> old;
  {
    std::lock_guard lock(lines_m_);
    auto it = lines_.find(label);
    if (it == lines_.end()) return;
    old = std::move(it->second);
    lines_.erase(it);
  }
  old->close();
}

void CoreBase::close_page_line(std::string_view label, const PageLine& line) {
  std::shared_ptr<PageLine> old;
  {
    std::lock_guard lock(lines_m_);
    auto it = lines_.find(label);
    if (it != lines_.end() && it->second.get() == &line) {
      old = std::move(it->second);
      lines_.erase(it);
    }
  }
  if (old) old->close();
}

void CoreBase::end_if_no_windows() {
  bool none_left = false;
  {
    std::lock_guard lock(windows_m_);
    none_left = windows_.empty();
  }
  if (none_left && !exit_asked_.load()) exit(0);
}

std::shared_ptr<WindowBase> CoreBase::find_window_base(std::string_view label) const {
  std::lock_guard lock(windows_m_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<WindowBase>> CoreBase::windows_base() const {
  std::lock_guard lock(windows_m_);
  return windows_;
}

std::optional<ShellWindow> CoreBase::get_window(std::string_view label) {
  if (auto w = find_window_base(label)) return ShellWindow(std::move(w));
  return std::nullopt;
}

std::vector<std::string> CoreBase::window_labels() {
  std::lock_guard lock(windows_m_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w->label());
  return labels;
}

Status CoreBase::check_new_window(const WindowSettings& settings) const {
  if (settings.label.empty()) return fail("a window needs a label");
  if (find_window_base(settings.label))
    return std::unexpected("a window with the label `" + settings.label + "` already exists");
  return {};
}

Result<ShellWindow> CoreBase::create_window(const WindowSettings& settings) {
  WindowSettings resolved = settings;
  if (resolved.url.empty() && def_.config) resolved.url = def_.config->main_url;
  return create_window_impl(std::move(resolved));
}

Status CoreBase::create_main_window() {
  auto main = main_window_settings(*def_.config);
  if (!main) return std::unexpected(main.error());
  if (auto created = create_window(*main); !created) return std::unexpected(created.error());
  return {};
}

// ---- events -----------------------------------------------------------------------

Status CoreBase::broadcast_event(std::string_view name, std::optional<std::string> payload_json) {
  return deliver_event_impl(std::nullopt, name, std::move(payload_json));
}

Status CoreBase::send_window_event(std::string_view label, std::string_view name,
                                   std::optional<std::string> payload_json) {
  if (loop_over()) return fail(kLoopEndedError);
  if (!find_window_base(label)) return fail(kWindowGoneError);
  return deliver_event_impl(std::string(label), name, std::move(payload_json));
}

// ---- deep links, arguments, second start ---------------------------------------------

// One refusal stands for the whole service: neither of its answers comes.
Result<std::optional<std::vector<std::string>>> CoreBase::deep_link_current() {
  if (auto admitted = admit_core("deep_link_current"); !admitted) return std::unexpected(admitted.error());
  return deep_links_.current_links();
}

Result<std::optional<std::vector<std::string>>> CoreBase::deep_link_launch() {
  if (auto admitted = admit_core("deep_link_current"); !admitted) return std::unexpected(admitted.error());
  return deep_links_.launch_links();
}

void CoreBase::on_deep_link(std::function<void(std::string payload_json)> listener) {
  deep_links_.listen(std::move(listener));
}

const std::vector<std::string>& CoreBase::args() const { return def_.args; }

void CoreBase::second_instance(std::vector<std::string> args, std::string cwd, std::move_only_function<void()> done) {
  runtime::spawn_async_task([self = shared_from_this(), args = std::move(args), cwd = std::move(cwd),
                             done = std::move(done)]() mutable {
    if (self->def_.on_second_instance) self->def_.on_second_instance(self->handle(), args, std::move(cwd));
    self->deep_links_.open(self->handle(), args);
    if (done) done();
  });
}

// ---- exit ---------------------------------------------------------------------------

void CoreBase::exit(int code) {
  exit_code_ = code;
  exit_asked_ = true;
  exit_impl(code, false);
}

void CoreBase::restart() {
  restart_requested_ = true;
  exit_code_ = 0;
  exit_asked_ = true;
  exit_impl(0, true);
}

// ---- the menu's own items -------------------------------------------------------------

void CoreBase::activate_menu_item(const std::string& id) {
  auto predefined = predefined_name(id);
  if (!predefined) {
    if (def_.on_menu_event) def_.on_menu_event(handle(), id);
    return;
  }
  const std::string_view name = *predefined;
  if (name == "quit") {
    exit(0);
    return;
  }
  const auto all = windows_base();
  if (name == "hide") {
    for (const auto& w : all)
      if (!w->gone()) (void)w->hide_impl();
    return;
  }
  std::shared_ptr<WindowBase> focused;
  for (const auto& w : all) {
    if (w->gone()) continue;
    auto is_focused = w->is_focused_impl();
    if (is_focused && *is_focused) focused = w;
  }
  if (name == "minimize" || name == "close-window") {
    if (!focused) return;
    if (name == "minimize") (void)focused->minimize_impl();
    else (void)focused->close_impl();
    return;
  }
  menu_action_impl(name, focused);
}

// ---- the window-state service -----------------------------------------------------------

void CoreBase::load_window_state() {
  if (def_.window_state_filter) window_state_.load();
}

void CoreBase::restore_window_state(WindowBase& window) {
  if (!def_.window_state_filter || !def_.window_state_filter(window.label())) return;
  if (auto saved = window_state_.get(window.label())) apply_saved_geometry_impl(window, *saved);
}

void CoreBase::save_window_state() {
  if (!def_.window_state_filter) return;
  for (const auto& w : windows_base()) {
    if (w->gone() || !def_.window_state_filter(w->label())) continue;
    auto size = w->inner_size_impl();
    auto position = w->outer_position_impl();
    if (!size || !position) continue;
    window_state_.put(w->label(), SavedGeometry{size->width, size->height, position->x, position->y});
  }
  // A failure to keep the state costs only the next start's placement.
  if (auto saved = window_state_.save(); !saved)
    std::fprintf(stderr, "selka: cannot write the window state: %s\n", saved.error().c_str());
}

}  // namespace selka::shell
