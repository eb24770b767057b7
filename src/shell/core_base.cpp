#include "shell/core_base.hpp"

#include <algorithm>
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

// ---- the admission step ------------------------------------------------------------

namespace {

constexpr std::string_view kEventOp = "event";

}  // namespace

Result<CoreBase::Completion> CoreBase::admit_core(const CoreOp&) { return Completion{}; }

// What no backend can carry out is refused before the backend sees it.
Status CoreBase::check_core_op(const CoreOp& op) const {
  const MainThread& main = event_loop();
  if (main.loop_ended() && !main.is_main_thread()) return fail(kLoopEndedError);
  if (op.name == kEventOp && op.label != kEveryWindow && !find_window_base(op.label)) return fail(kWindowGoneError);
  return {};
}

Status CoreBase::request(const CoreOp& op, std::move_only_function<Status()> run) {
  if (auto checked = check_core_op(op); !checked) return checked;
  auto admitted = admit_core(op);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  return request_on_main(event_loop(), [run = std::move(run), done = std::move(*admitted)]() mutable -> Status {
    Status status = run();
    if (done) done(status);
    return status;
  });
}

template <class T>
Result<T> CoreBase::query(const CoreOp& op, std::move_only_function<Result<T>()> run) {
  if (auto checked = check_core_op(op); !checked) return std::unexpected(std::move(checked.error()));
  if (auto admitted = admit_core(op); !admitted) return std::unexpected(std::move(admitted.error()));
  return query_on_main<T>(event_loop(), std::move(run));
}

bool CoreBase::is_main_thread() const { return event_loop().is_main_thread(); }

// The program's own closure: the system sees nothing of it.
Status CoreBase::run_on_main(std::move_only_function<void()> fn) {
  return request(CoreOp{CoreOpKind::Task, "run_on_main"}, [fn = std::move(fn)]() mutable -> Status {
    fn();
    return {};
  });
}

// ---- windows ----------------------------------------------------------------------

void CoreBase::add_window(std::shared_ptr<WindowBase> window) {
  std::lock_guard lock(windows_m_);
  windows_.push_back(std::move(window));
}

void CoreBase::remove_window(const WindowBase& window) {
  {
    std::lock_guard lock(windows_m_);
    std::erase_if(windows_, [&](const auto& w) { return w.get() == &window; });
  }
  close_page_line(window.label());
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

// ---- a window's close and end ---------------------------------------------------------

void CoreBase::deliver_window_event(WindowBase& window, const WindowEvent& event) {
  if (shutting_down_ || !def_.on_window_event) return;
  def_.on_window_event(handle(), ShellWindow(window.shared_from_this()), event);
}

// A window on its way out hears no more close requests.
void CoreBase::request_close(WindowBase& window) {
  if (window.gone() || window.ending_) return;
  WindowEvent event{WindowEventKind::CloseRequested};
  deliver_window_event(window, event);
  if (!event.prevent_close->load()) destroy_window(window);
}

void CoreBase::destroy_window(WindowBase& window) {
  if (window.gone() || window.ending_) return;
  // The window stays alive through its own end, whoever holds it.
  auto keep = window.shared_from_this();
  window.ending_ = true;
  window.destroy_impl();
  window_gone(window);
}

void CoreBase::window_gone(WindowBase& window) {
  if (window.gone()) return;
  auto keep = window.shared_from_this();
  window.mark_gone();
  remove_window(window);
  if (shutting_down_) return;
  deliver_window_event(window, WindowEvent{WindowEventKind::Destroyed});
  end_if_no_windows();
}

// The windows go after the program heard Exit, without events: nothing is
// left to hear them.
void CoreBase::shut_down_windows() {
  shutting_down_ = true;
  for (const auto& w : windows_base()) destroy_window(*w);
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
  auto admitted = admit_core(CoreOp{CoreOpKind::Request, "create_window", resolved.label,
                                    {{"window", resolved.label}, {"url", resolved.url}, {"visible", resolved.visible}}});
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  return query_on_main<ShellWindow>(
      event_loop(), [self = shared_from_this(), settings = std::move(resolved),
                     done = std::move(*admitted)]() mutable -> Result<ShellWindow> {
        auto made = self->make_window(settings);
        if (done) done(made ? Status{} : Status(std::unexpected(made.error())));
        return made;
      });
}

Result<ShellWindow> CoreBase::make_window(const WindowSettings& settings) {
  if (auto free = check_new_window(settings); !free) return std::unexpected(free.error());
  auto built = build_window_impl(settings);
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<WindowBase> window = std::move(*built);
  add_window(window);
  restore_window_state(*window);
  // Shown as its own operations show it: a focused window as set_focus does.
  if (settings.visible) (void)(settings.focused ? window->set_focus_impl() : window->show_impl());
  return ShellWindow(std::move(window));
}

Status CoreBase::create_main_window() {
  auto main = main_window_settings(*def_.config);
  if (!main) return std::unexpected(main.error());
  if (auto created = create_window(*main); !created) return std::unexpected(created.error());
  return {};
}

// ---- events -----------------------------------------------------------------------

namespace {

// An event as the admission step sees it, with its own copy of the payload:
// made before the closure takes the payload.
CoreOp event_op(std::string_view target, std::string_view name, const std::optional<std::string>& payload_json) {
  return CoreOp{CoreOpKind::Request, kEventOp, target,
                {{"target", std::string(target)}, {"name", std::string(name)}, {"payload", EventPayload{payload_json}}}};
}

}  // namespace

Status CoreBase::broadcast_event(std::string_view name, std::optional<std::string> payload_json) {
  const CoreOp op = event_op(kEveryWindow, name, payload_json);
  return request(op, [self = shared_from_this(), name = std::string(name), payload = std::move(payload_json)]() mutable {
    self->deliver_event_impl(std::nullopt, std::move(name), std::move(payload));
    return Status{};
  });
}

Status CoreBase::send_window_event(std::string_view label, std::string_view name,
                                   std::optional<std::string> payload_json) {
  const CoreOp op = event_op(label, name, payload_json);
  return request(op, [self = shared_from_this(), label = std::string(label), name = std::string(name),
                      payload = std::move(payload_json)]() mutable {
    self->deliver_event_impl(std::move(label), std::move(name), std::move(payload));
    return Status{};
  });
}

// ---- monitors, the tray, the application's standing ---------------------------------

std::vector<Monitor> CoreBase::monitors() { return query_monitors().value_or(std::vector<Monitor>{}); }

std::optional<Monitor> CoreBase::primary_monitor() {
  return query_primary_monitor().value_or(std::optional<Monitor>{});
}

Result<std::vector<Monitor>> CoreBase::query_monitors() {
  return query<std::vector<Monitor>>(CoreOp{CoreOpKind::Query, "available_monitors"},
                                     [self = shared_from_this()] { return self->monitors_impl(); });
}

Result<std::optional<Monitor>> CoreBase::query_primary_monitor() {
  return query<std::optional<Monitor>>(CoreOp{CoreOpKind::Query, "primary_monitor"},
                                       [self = shared_from_this()] { return self->primary_monitor_impl(); });
}

Result<std::optional<Monitor>> CoreBase::query_monitor_from_point(double x, double y) {
  return query<std::optional<Monitor>>(CoreOp{CoreOpKind::Query, "monitor_from_point"},
                                       [self = shared_from_this(), x, y] { return self->monitor_from_point_impl(x, y); });
}

std::optional<TrayIconInfo> CoreBase::find_tray_icon(std::string_view id) {
  auto found = query<std::optional<TrayIconInfo>>(
      CoreOp{CoreOpKind::Query, "find_tray_icon"},
      [self = shared_from_this(), id = std::string(id)]() -> Result<std::optional<TrayIconInfo>> {
        return self->find_tray_icon_impl(id);
      });
  return found ? std::move(*found) : std::nullopt;
}

Status CoreBase::set_activation_policy(ActivationPolicy policy) {
  return request(CoreOp{CoreOpKind::Request, "set_activation_policy", {}, {{"policy", policy}}},
                 [self = shared_from_this(), policy] { return self->set_activation_policy_impl(policy); });
}

Status CoreBase::deactivate_app() {
  return request(CoreOp{CoreOpKind::Request, "deactivate_app"},
                 [self = shared_from_this()] { return self->deactivate_app_impl(); });
}

Status CoreBase::clear_browsing_data() {
  return request(CoreOp{CoreOpKind::Request, "clear_browsing_data"},
                 [self = shared_from_this()] { return self->clear_browsing_data_impl(); });
}

// ---- deep links, arguments, second start ---------------------------------------------

// One refusal stands for the whole service: neither of its answers comes.
// The links are the service's, answered on the calling thread.
Result<std::optional<std::vector<std::string>>> CoreBase::deep_link_current() {
  if (auto admitted = admit_core(CoreOp{CoreOpKind::Query, "deep_link_current"}); !admitted)
    return std::unexpected(std::move(admitted.error()));
  return deep_links_.current_links();
}

Result<std::optional<std::vector<std::string>>> CoreBase::deep_link_launch() {
  if (auto admitted = admit_core(CoreOp{CoreOpKind::Query, "deep_link_current"}); !admitted)
    return std::unexpected(std::move(admitted.error()));
  return deep_links_.launch_links();
}

void CoreBase::on_deep_link(std::function<void(std::string payload_json)> listener) {
  deep_links_.listen(std::move(listener));
}

const std::vector<std::string>& CoreBase::args() const { return def_.args; }

void CoreBase::second_instance(std::vector<std::string> args, std::string cwd, ActionProof proof,
                               std::move_only_function<void()> done) {
  SecondStart start{std::move(args), std::move(cwd), std::move(proof), std::move(done)};
  {
    std::lock_guard lock(starts_m_);
    if (!carrying_out_starts_) {
      early_starts_.push_back(std::move(start));
      return;
    }
  }
  carry_out(std::move(start));
}

// What the handler and the links ask of the main thread is queued there
// before `done`, which therefore runs after it (one FIFO).
void CoreBase::carry_out(SecondStart start) {
  runtime::spawn_async_task([self = shared_from_this(), start = std::move(start)]() mutable {
    if (self->def_.on_second_instance)
      self->def_.on_second_instance(self->handle(), start.args, std::move(start.cwd), std::move(start.proof));
    self->deep_links_.open(self->handle(), start.args);
    if (start.done) (void)post_to_main(self->event_loop(), std::move(start.done));
  });
}

// ---- the run ---------------------------------------------------------------------------

int CoreBase::run() {
  (void)event_loop().post([self = shared_from_this()] { self->start_up(); });
  pump_loop();
  // The shell's own services see the exit first: the window state is written
  // and the single-instance claim given up. The program may still use the
  // shell from the main thread while it hears Exit.
  save_window_state();
  if (release_instance_) std::exchange(release_instance_, nullptr)();
  if (def_.on_run_event) def_.on_run_event(handle(), RunEvent{RunEventKind::Exit});
  shut_down_windows();
  return exit_code();
}

void CoreBase::start_up() {
  if (def_.setup) def_.setup(handle());
  if (def_.on_run_event) def_.on_run_event(handle(), RunEvent{RunEventKind::Ready});
  ready_ = true;
  ready_impl();
  std::vector<SecondStart> early;
  {
    std::lock_guard lock(starts_m_);
    carrying_out_starts_ = true;
    early.swap(early_starts_);
  }
  // A start that came during an ending start is not carried out: it takes
  // the instance over once this one has given it up.
  if (exit_pending_) {
    begin_exit();
    return;
  }
  for (auto& start : early) carry_out(std::move(start));
}

// The program hears ExitRequested after Ready, however early the exit was
// asked. Then nothing more is taken from the loop: other threads can no
// longer post, whoever waits on the main thread wakes up, and the loop ends.
void CoreBase::begin_exit() {
  if (exiting_) return;
  if (!ready_) {
    exit_pending_ = true;
    return;
  }
  exiting_ = true;
  if (def_.on_run_event) def_.on_run_event(handle(), RunEvent{RunEventKind::ExitRequested});
  close_queue();
  quit_loop();
}

void CoreBase::ask_exit(bool restart) {
  exit_asked_ = true;
  exit_asked_impl(exit_code_.load(), restart);
  // Once the loop has ended there is nothing left to end.
  (void)post_to_main(event_loop(), [self = shared_from_this()] { self->begin_exit(); });
}

void CoreBase::exit(int code) {
  exit_code_ = code;
  ask_exit(false);
}

void CoreBase::restart() {
  restart_requested_ = true;
  exit_code_ = 0;
  ask_exit(true);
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
    else request_close(*focused);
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
    // A place the session cannot know (Wayland) leaves the stored one as it was.
    auto traits = w->traits_impl();
    auto stored = window_state_.get(w->label());
    if (traits && !traits->position_known && stored) *position = PhysicalPosition{stored->x, stored->y};
    window_state_.put(w->label(), SavedGeometry{size->width, size->height, position->x, position->y});
  }
  // A failure to keep the state costs only the next start's placement; the
  // writer has said it.
  (void)window_state_.save();
}

}  // namespace selka::shell
