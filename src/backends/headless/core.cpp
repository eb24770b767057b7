/*
 * Keeps the headless shell's windows, focus, monitors, dialogs and platform requests in memory,
 * writing each request and dialog as a JSON entry to the shared RequestLog and taking injected
 * failures and dialog answers from the Environment. Requests go through admit_request, which
 * either refuses them at once and logs the refusal in order, or hands back a completion that logs
 * the entry with the outcome after the work has run. Dialogs run on the main thread through
 * on_main. Window events are posted to the MainQueue, so the program hears them in a later turn.
 * build must succeed before the main window exists.
 */
#include "backends/headless/core.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include "backends/headless/window.hpp"
#include "shell/default_menu.hpp"

namespace selka::backends::headless {

namespace {

// Absent payloads log as null, text that parses as JSON logs as the parsed value, and any other
// text stays a string, so the log always shows something.
json::Value payload_value(const std::optional<std::string>& payload_json) {
  if (!payload_json) return nullptr;
  auto parsed = json::parse(*payload_json);
  if (parsed) return std::move(*parsed);
  return *payload_json;  // not JSON: kept as the text it was
}

json::Value entry_of(std::string_view op) {
  json::Value e = json::Value::object();
  e["op"] = op;
  return e;
}

// Activation policies log by name and event payloads go through payload_value. Every other
// alternative of the variant is assigned to json::Value directly, so each must convert to it.
json::Value arg_value(const shell::CoreOpArg& arg) {
  return std::visit(
      [](const auto& v) -> json::Value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, shell::ActivationPolicy>) return policy_name(v);
        else if constexpr (std::is_same_v<V, shell::EventPayload>) return payload_value(v.json);
        else return v;
      },
      arg);
}

}  // namespace

HeadlessCore::HeadlessCore(shell::AppDefinition def, std::shared_ptr<Environment> env, std::shared_ptr<RequestLog> log)
    : shell::CoreBase(std::move(def)), env_(std::move(env)), log_(std::move(log)) {}

HeadlessCore::~HeadlessCore() = default;

// ---- windows ----------------------------------------------------------------

std::shared_ptr<HeadlessWindow> HeadlessCore::find_window(std::string_view label) {
  return find_window_as<HeadlessWindow>(label);
}

// Requests are logged with their arguments; the rest meet only the failures
// a test injects.
Result<HeadlessCore::Completion> HeadlessCore::admit_core(const shell::CoreOp& op) {
  if (op.kind != shell::CoreOpKind::Request) {
    if (auto failure = env_->failure(op.name, op.label)) return std::unexpected(*failure);
    return Completion{};
  }
  json::Value entry = entry_of(op.name);
  // Each argument becomes a field beside "op", keyed by its own name, in the order op.args holds
  // them.
  for (const auto& [key, value] : op.args) entry[std::string(key)] = arg_value(value);
  return admit_request(op.name, op.label, std::move(entry));
}

// Settings are logical units; size and explicit position are scaled by the primary monitor's
// factor and rounded, e.g. width 801 at scale 1.25 gives lround(1001.25) = 1001 physical pixels.
Result<std::shared_ptr<shell::WindowBase>> HeadlessCore::build_window_impl(const shell::WindowSettings& settings) {
  auto monitors = env_->monitors();
  // Without any monitor a window still opens, at the origin and scale 1.
  const shell::Monitor primary = monitors.empty() ? shell::Monitor{} : monitors.front();
  WindowState s;
  s.label = settings.label;
  s.settings = settings;
  s.url = settings.url;
  s.title = settings.title;
  s.scale_factor = primary.scale_factor;
  s.always_on_top = settings.always_on_top;
  s.size = {static_cast<std::uint32_t>(std::lround(settings.size.width * s.scale_factor)),
            static_cast<std::uint32_t>(std::lround(settings.size.height * s.scale_factor))};
  const shell::Rect& area = primary.work_area;
  // With positions unknown every window sits at 0,0, whatever the settings ask.
  if (!env_->positions_known()) {
    s.position = {};
  } else if (settings.position) {
    s.position = {static_cast<std::int32_t>(std::lround(settings.position->x * s.scale_factor)),
                  static_cast<std::int32_t>(std::lround(settings.position->y * s.scale_factor))};
  } else if (settings.centered && !monitors.empty()) {
    // Centering uses the work area and the scaled size, e.g. 800x600 on the default 1920x1040 area
    // gives (560, 220). The signed casts let a window wider than the area get a negative offset:
    // 2000 wide gives (1920-2000)/2 = -40.
    s.position = {area.position.x + (static_cast<std::int32_t>(area.size.width) - static_cast<std::int32_t>(s.size.width)) / 2,
                  area.position.y + (static_cast<std::int32_t>(area.size.height) - static_cast<std::int32_t>(s.size.height)) / 2};
  } else {
    // Uncentered windows without a position, and centered ones when no monitor exists, open at the
    // work area's origin.
    s.position = area.position;
  }
  return std::make_shared<HeadlessWindow>(self(), std::move(s));
}

// Saved values are already physical and are applied unscaled. With positions unknown only the size
// is restored, so the window stays at the origin.
void HeadlessCore::apply_saved_geometry_impl(shell::WindowBase& window, const shell::SavedGeometry& saved) {
  auto& s = static_cast<HeadlessWindow&>(window).state();
  if (env_->positions_known()) s.position = {saved.x, saved.y};
  s.size = {saved.width, saved.height};
}

void HeadlessCore::post_window_event(std::shared_ptr<HeadlessWindow> window, shell::WindowEvent event) {
  // Without a program handler nothing is queued at all.
  if (!definition().on_window_event) return;
  // The task holds shared pointers, so core and window outlive it. A window closed before the task
  // runs (alive() false) hears nothing.
  queue_.post([self = self(), window = std::move(window), event = std::move(event)] {
    if (window->alive()) self->deliver_window_event(*window, event);
  });
}

void HeadlessCore::focus_window(HeadlessWindow& window) {
  // The other windows lose focus first, so their Unfocused events are queued ahead of this
  // window's Focused one.
  for (auto& other : all_windows())
    if (other.get() != &window) unfocus_window(*other);
  // An already focused window posts no second Focused event.
  if (window.state().focused) return;
  window.state().focused = true;
  shell::WindowEvent ev = window_event(shell::WindowEventKind::Focused);
  ev.focused = true;
  post_window_event(window.self(), std::move(ev));
}

void HeadlessCore::unfocus_window(HeadlessWindow& window) {
  // A window that is not focused posts nothing, so repeated calls yield at most one Unfocused
  // event.
  if (!window.state().focused) return;
  window.state().focused = false;
  shell::WindowEvent ev = window_event(shell::WindowEventKind::Unfocused);
  ev.focused = false;
  post_window_event(window.self(), std::move(ev));
}

std::optional<shell::Monitor> HeadlessCore::monitor_at(shell::PhysicalPosition p) {
  auto monitors = env_->monitors();
  for (const auto& m : monitors) {
    const shell::Rect& f = m.frame;
    // Frames are half-open: on a frame at 0,0 that is 1920 wide, x = 1919 is inside and x = 1920
    // is not. Widening to int64 keeps position plus width from overflowing.
    if (p.x >= f.position.x && p.y >= f.position.y &&
        p.x < f.position.x + static_cast<std::int64_t>(f.size.width) &&
        p.y < f.position.y + static_cast<std::int64_t>(f.size.height))
      return m;
  }
  // Off every screen: the window manager would count it on the primary one.
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

// ---- requests ---------------------------------------------------------------

// Entries made off the main thread take their place behind what that thread
// queued before.
void HeadlessCore::record_in_order(json::Value entry) {
  if (!queue_.on_main_thread()) {
    // The entry lives in a shared holder so it can be taken back if post refuses the task. It is
    // then recorded directly on this thread.
    auto shared = std::make_shared<json::Value>(std::move(entry));
    if (queue_.post([self = self(), shared] { self->log_->record(std::move(*shared)); })) return;
    entry = std::move(*shared);
  }
  log_->record(std::move(entry));
}

Result<std::move_only_function<void(const Status&)>> HeadlessCore::admit_request(std::string_view op,
                                                                                std::string_view label,
                                                                                json::Value entry) {
  // An injected failure is logged with its text under "error" and refused without running any
  // work.
  if (auto failure = env_->failure(op, label)) {
    entry["error"] = *failure;
    record_in_order(std::move(entry));
    return std::unexpected(*failure);
  }
  // The returned completion records the entry only when called, adding "error" just for a failed
  // status.
  return [self = self(), entry = std::move(entry)](const Status& status) mutable {
    if (!status) entry["error"] = status.error();
    self->log_->record(std::move(entry));
  };
}

Status HeadlessCore::request(std::string_view op, std::string_view label, json::Value entry,
                             std::move_only_function<Status()> apply) {
  // An ended loop is checked before admission, so such a request leaves no log entry.
  if (queue_.ended()) return fail(shell::kLoopEndedError);
  auto admitted = admit_request(op, label, std::move(entry));
  if (!admitted) return std::unexpected(admitted.error());
  // The work runs before its completion, so the logged entry carries the work's own outcome.
  return shell::request_on_main(queue_, [apply = std::move(apply), done = std::move(*admitted)]() mutable -> Status {
    Status status = apply();
    done(status);
    return status;
  });
}

// A window gone since the event was sent reaches no page.
void HeadlessCore::deliver_event_impl(std::optional<std::string> label, std::string name,
                                      std::optional<std::string> payload_json) {
  // A labelled event for a missing window is dropped unlogged; an unlabelled one is recorded with
  // the every-window target.
  if (label && !find_window(*label)) return;
  log_->record_event({label ? std::move(*label) : std::string(shell::kEveryWindow), std::move(name),
                      std::move(payload_json)});
}

Result<std::vector<shell::Monitor>> HeadlessCore::monitors_impl() { return env_->monitors(); }

Result<std::optional<shell::Monitor>> HeadlessCore::primary_monitor_impl() {
  auto monitors = env_->monitors();
  if (monitors.empty()) return std::optional<shell::Monitor>{};
  return std::optional<shell::Monitor>(std::move(monitors.front()));
}

Result<std::optional<shell::Monitor>> HeadlessCore::monitor_from_point_impl(double x, double y) {
  for (auto& m : env_->monitors())
    if (shell::rect_contains(m.frame, x, y)) return std::optional<shell::Monitor>(std::move(m));
  return std::optional<shell::Monitor>{};
}

std::optional<shell::TrayIconInfo> HeadlessCore::find_tray_icon_impl(const std::string& id) { return env_->tray_icon(id); }

std::string_view policy_name(shell::ActivationPolicy p) {
  switch (p) {
    case shell::ActivationPolicy::Regular: return "regular";
    case shell::ActivationPolicy::Accessory: return "accessory";
    case shell::ActivationPolicy::Prohibited: return "prohibited";
  }
  // Reached only for a value outside the three named policies.
  return "regular";
}

Status HeadlessCore::set_activation_policy_impl(shell::ActivationPolicy policy) {
  policy_ = policy;
  return {};
}

Status HeadlessCore::deactivate_app_impl() {
  // Only windows that had focus post an Unfocused event.
  for (auto& w : all_windows()) unfocus_window(*w);
  return {};
}

// ---- dialogs ------------------------------------------------------------------
// Each runs on the main thread; a caller elsewhere waits for it. When the
// loop is gone the dialog counts as cancelled.

void HeadlessCore::alert_warning(std::string title, std::string text) {
  (void)on_main<bool>([self = self(), title = std::move(title), text = std::move(text)]() -> Result<bool> {
    json::Value entry = entry_of("alert");
    entry["style"] = "warning";
    entry["title"] = title;
    entry["text"] = text;
    self->log_->record(std::move(entry));
    return true;
  });
}

std::optional<std::string> HeadlessCore::prompt_text(std::string title, std::string message, std::string initial_text,
                                                     std::string ok_label, std::string cancel_label) {
  auto self = this->self();
  auto r = on_main<std::optional<std::string>>([=]() -> Result<std::optional<std::string>> {
    DialogAnswer a = self->env_->next_answer();
    std::optional<std::string> result;
    // Accepting without text returns the initial text unchanged. A cancel, including an empty
    // answer queue, returns nullopt and logs the answer as null.
    if (a.accept) result = a.text ? *a.text : initial_text;
    json::Value entry = entry_of("prompt");
    entry["title"] = title;
    entry["message"] = message;
    entry["initial_text"] = initial_text;
    entry["ok_label"] = ok_label;
    entry["cancel_label"] = cancel_label;
    entry["answer"] = result ? json::Value(*result) : json::Value(nullptr);
    self->log_->record(std::move(entry));
    return result;
  });
  return r ? *r : std::nullopt;
}

std::optional<std::filesystem::path> HeadlessCore::save_panel(std::string suggested_name) {
  auto self = this->self();
  auto r = on_main<std::optional<std::filesystem::path>>([=]() -> Result<std::optional<std::filesystem::path>> {
    DialogAnswer a = self->env_->next_answer();
    std::optional<std::filesystem::path> result;
    if (a.accept) {
      // Accepting without a path saves under the suggested name in the
      // current folder, as a panel opened there would.
      std::error_code ec;
      std::filesystem::path p = a.text ? std::filesystem::path(*a.text) : std::filesystem::path(suggested_name);
      auto absolute = std::filesystem::absolute(p, ec);
      // A relative answer is made absolute against the current directory. If that fails, the path
      // is kept as given.
      result = ec ? p : absolute;
    }
    json::Value entry = entry_of("save_panel");
    entry["suggested_name"] = suggested_name;
    entry["answer"] = result ? json::Value(result->string()) : json::Value(nullptr);
    self->log_->record(std::move(entry));
    return result;
  });
  return r ? *r : std::nullopt;
}

bool HeadlessCore::confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label) {
  auto self = this->self();
  auto r = on_main<bool>([=]() -> Result<bool> {
    // An empty answer queue yields a cancel, so confirm answers false.
    bool accepted = self->env_->next_answer().accept;
    json::Value entry = entry_of("confirm");
    entry["title"] = title;
    entry["text"] = text;
    entry["ok_label"] = ok_label;
    entry["cancel_label"] = cancel_label;
    entry["answer"] = accepted;
    self->log_->record(std::move(entry));
    return accepted;
  });
  return r && *r;
}

// ---- the run -----------------------------------------------------------------------

// A new process cannot be started headless: a restart is recorded and the
// run ends as for an exit with status 0.
void HeadlessCore::exit_asked_impl(int code, bool restart) {
  json::Value entry = entry_of(restart ? "restart" : "exit");
  // A restart entry carries no code.
  if (!restart) entry["code"] = code;
  record_in_order(std::move(entry));
}

void HeadlessCore::pump_loop() {
  // Runs queued tasks until quit_loop sets quit_. The flag is only touched on the main thread.
  queue_.pump_until([this] { return quit_; });
}

void HeadlessCore::ready_impl() {
  if (on_ready_) on_ready_();
}

Status HeadlessCore::build() {
  const shell::AppDefinition& def = definition();
  // Without a configuration nothing is built and start-up stops with this error.
  if (!def.config) return fail("the application has no configuration");
  // Saved window state is loaded before the main window is created, so its geometry can apply to
  // it.
  load_window_state();
  shell::Menu menu = shell::default_menu(def.config->product_name);
  if (def.build_menu) {
    // The program's hook receives the default menu and may return a replacement. Its error stops
    // the build.
    auto built = def.build_menu(handle(), std::move(menu));
    if (!built) return std::unexpected(built.error());
    menu = std::move(*built);
  }
  // Accelerators are checked before the menu is stored, so a rejected menu never becomes menu_.
  if (auto checked = shell::check_accelerators(menu); !checked) return checked;
  menu_ = std::move(menu);
  // The main window comes last, after the menu is in place.
  return create_main_window();
}

}  // namespace selka::backends::headless
