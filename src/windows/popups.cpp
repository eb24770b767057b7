#include "windows/popups.hpp"

#include <array>
#include <chrono>
#include <optional>

#include "config/window_labels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "windows/placement.hpp"

namespace selka::windows {

namespace {

struct PopupSpec {
  std::string_view label;
  shell::LogicalSize size;
  std::string_view user_agent;
  bool centered;
};

constexpr std::array<PopupSpec, 4> kPopups{{
    {config::kCallPopupLabel, {300, 210}, "selka-call-popup", false},
    {config::kSearchPopupLabel, {400, 400}, "selka-search", true},
    {config::kStatusPopupLabel, {280, 380}, "selka-status", true},
    {config::kMenubarPopoverLabel, {272, 352}, "selka-popover", false},
}};

constexpr auto kPrewarmDelay = std::chrono::seconds(4);

const PopupSpec* spec_of(std::string_view label) {
  for (const auto& spec : kPopups)
    if (spec.label == label) return &spec;
  return nullptr;
}

shell::WindowSettings settings_of(const PopupSpec& spec) {
  shell::WindowSettings s;
  s.label = std::string(spec.label);
  s.url = {};  // the application's own address
  s.size = spec.size;
  s.visible = false;
  s.centered = spec.centered;
  s.resizable = false;
  s.decorations = false;
  s.transparent = true;
  s.always_on_top = true;
  s.visible_on_all_workspaces = true;
  // A popup comes up beside the user's work: it neither takes the focus by
  // appearing nor crowds the task bar.
  s.focused = false;
  s.skip_taskbar = true;
  s.accept_first_mouse = true;
  s.user_agent = std::string(spec.user_agent);
  return s;
}

// Main thread: the lookup and the creation with nothing in between.
Result<shell::ShellWindow> get_or_create(const shell::ShellHandle& app, std::string_view label) {
  if (auto existing = app.get_window(label)) return *existing;
  const PopupSpec* spec = spec_of(label);
  if (!spec) return fail("Unknown popup window: " + std::string(label));
  return app->create_window(settings_of(*spec));
}

// Shown and focused: what both openers end with. At the launcher's
// request the focus is asked for with the proof of its user's action, which
// GNOME's window manager wants before it moves the focus from the window
// the user clicked last.
void bring_up(const shell::ShellWindow& window, const std::optional<shell::ActionProof>& proof) {
  (void)window.show();
  if (proof) (void)window.present(*proof);
  else (void)window.set_focus();
}

Status open_search_popup(shell::ShellHandle app, const std::optional<shell::ActionProof>& proof) {
  (void)app->set_activation_policy(shell::ActivationPolicy::Regular);
  auto window = ensure_popup_window(app, config::kSearchPopupLabel);
  if (!window) return std::unexpected(std::move(window.error()));
  if (!position_popup_near_tray(app, *window, 400, 400)) (void)window->center();
  bring_up(*window, proof);
  return {};
}

Status show_menubar_popover(shell::ShellHandle app, const std::optional<shell::ActionProof>& proof) {
  constexpr shell::LogicalSize kSize{272, 352};
  (void)app->set_activation_policy(shell::ActivationPolicy::Regular);
  auto window = ensure_popup_window(app, config::kMenubarPopoverLabel);
  if (!window) return std::unexpected(std::move(window.error()));
  if (!position_popup_near_tray(app, *window, kSize.width, kSize.height)) {
    // No usable tray icon: the middle of the work area of main's monitor.
    if (auto monitor = target_monitor(app)) {
      const double scale = placement::usable_scale(monitor->scale_factor);
      const shell::Rect& area = monitor->work_area;
      const std::int64_t width = placement::trunc(kSize.width * scale);
      const std::int64_t height = placement::trunc(kSize.height * scale);
      const placement::Point at{area.position.x + std::int64_t{area.size.width} / 2 - width / 2,
                                area.position.y + std::int64_t{area.size.height} / 2 - height / 2};
      (void)window->set_physical_position(placement::to_shell(at));
    }
  }
  bring_up(*window, proof);
  return {};
}

}  // namespace

Result<shell::ShellWindow> ensure_popup_window(shell::ShellHandle app, std::string_view label) {
  if (app.is_main_thread()) return get_or_create(app, label);
  // The common case, a popup made long ago, needs no trip to the main thread.
  if (auto existing = app.get_window(label)) return *existing;
  auto [tx, rx] = runtime::oneshot<Result<shell::ShellWindow>>();
  auto handed = app.run_on_main([app, label = std::string(label), tx = std::move(tx)]() mutable {
    tx.send(get_or_create(app, label));
  });
  if (!handed) return std::unexpected(std::move(handed.error()));
  // Nothing sent means the loop ended and dropped the task.
  auto answer = rx.wait();
  if (!answer) return fail(shell::kLoopEndedError);
  return std::move(*answer);
}

void prewarm_popup_windows(shell::ShellHandle app) {
  std::weak_ptr<shell::ShellCore> weak = app.core();
  runtime::clock().call_after(std::chrono::duration_cast<runtime::Duration>(kPrewarmDelay), [weak] {
    auto core = weak.lock();
    if (!core) return;
    (void)core->run_on_main([weak] {
      if (auto core = weak.lock()) (void)ensure_popup_window(shell::ShellHandle(std::move(core)), config::kCallPopupLabel);
    });
  });
}

Status open_search_popup_impl(shell::ShellHandle app) { return open_search_popup(std::move(app), std::nullopt); }

Status show_menubar_popover_impl(shell::ShellHandle app) { return show_menubar_popover(std::move(app), std::nullopt); }

Status open_search_popup_for_launcher(shell::ShellHandle app, shell::ActionProof proof) {
  return open_search_popup(std::move(app), std::move(proof));
}

Status show_menubar_popover_for_launcher(shell::ShellHandle app, shell::ActionProof proof) {
  return show_menubar_popover(std::move(app), std::move(proof));
}

std::vector<commands::CommandDescriptor> popup_commands() {
  using namespace commands;
  std::vector<CommandDescriptor> rows;
  rows.push_back(make_command("show_search_window", Mode::Async, open_search_popup_impl, Handle{}));
  rows.push_back(make_command("show_menubar_popover", Mode::Async, show_menubar_popover_impl, Handle{}));
  return rows;
}

}  // namespace selka::windows
