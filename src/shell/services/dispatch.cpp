// Routing of platform-service calls and the events the services watch.
#include <exception>
#include <unordered_map>

#include "runtime/runtime.hpp"
#include "shell/services/context.hpp"
#include "shell/services/menu_model.hpp"

namespace selka::shell::services {

namespace {

using Table = std::unordered_map<std::string_view, const Operation*>;

// Builds once, on first call, the lookup from each operation's key to its Operation; the
// function-local static is initialised once even when threads race. emplace keeps an existing
// entry, so on a duplicate key the group listed earlier wins.
const Table& table() {
  static const Table t = [] {
    Table out;
    for (auto ops : {app_operations(), event_operations(), image_operations(), menu_operations(), path_operations(),
                     tray_operations(), window_operations(), plugin_operations(), notification_operations(),
                     os_operations(), resource_operations()})
      for (const Operation& op : ops) out.emplace(op.key, &op);
    return out;
  }();
  return t;
}

// Wraps the state so the registry files it under this type.
struct StateHolder {
  std::shared_ptr<ServiceState> state;
};

// The application's service state, made on first use.
std::shared_ptr<ServiceState> state_of(const ShellHandle& app) {
  // The state is made and stored only on the first call; later calls return the same object. The
  // second lookup returns what the registry holds after the store, not the object just made.
  if (auto held = app.state().try_get<StateHolder>()) return held->state;
  app.state().manage(StateHolder{std::make_shared<ServiceState>()});
  return app.state().try_get<StateHolder>()->state;
}

// Null when no backend slot was registered; Call::backend turns that into an error text naming the
// command.
std::shared_ptr<BackendServices> backend_of(const ShellHandle& app) {
  auto slot = app.state().try_get<BackendServicesSlot>();
  return slot ? slot->backend : nullptr;
}

// An empty Answer means the operation keeps the reply and answers later; otherwise the value goes
// out as compact JSON, or the error as a rejection.
void answer(const Reply& reply, const Answer& a) {
  if (!a) return;  // the operation answers later
  if (*a) reply.resolve_json(json::write_compact(**a));
  else reply.reject(a->error());
}

// An exception becomes a rejection such as "key failed: reason". If the operation had already
// answered, the one-shot Reply ignores this rejection.
void run(const Operation& op, Call& call) {
  try {
    answer(call.reply(), op.run(call));
  } catch (const std::exception& e) {
    call.reply().reject(fmt::format("{} failed: {}", op.key, e.what()));
  }
}

// The Call is shared so it outlives this function once it is queued. There are three routes:
// blocking operations go to a worker thread, calls already on the main thread run inline, and any
// other call is posted to the main thread. op is captured by reference and points into the table.
void execute(const Operation& op, CommandCall command, const std::shared_ptr<const Installed>& installed) {
  ShellHandle app = command.handle();
  auto call = std::make_shared<Call>(std::move(command), state_of(app), installed, backend_of(app));
  if (op.exec == Exec::Blocking) {
    runtime::spawn_blocking([&op, call] { run(op, *call); });
    return;
  }
  if (app.is_main_thread()) {
    run(op, *call);
    return;
  }
  // The copy shares the reply's route, so rejecting through it answers this page call when the
  // post fails.
  Reply reply = call->reply();
  if (auto posted = app.run_on_main([&op, call] { run(op, *call); }); !posted) reply.reject(posted.error());
}

}  // namespace

Result<BackendServices*> Call::backend() const {
  if (!backend_) return std::unexpected(fmt::format("{} is not available: this shell has no platform services", command()));
  return backend_.get();
}

// The optional "label" argument picks the window, and the calling window is used when it is
// absent. For example, label "settings" gives that window, no label gives window(). An argument
// that fails to read returns its own error.
Result<ShellWindow> Call::target_window() const {
  auto label = arg<std::optional<std::string>>("label");
  if (!label) return std::unexpected(label.error());
  const std::string& name = label->has_value() ? **label : window();
  auto w = app().get_window(name);
  if (!w) return std::unexpected("window `" + name + "` not found");
  return *w;
}

// A label may only repeat the caller's. For a caller "main", label "main" or none is accepted and
// "other" is refused.
Result<ShellWindow> Call::own_window() const {
  auto label = arg<std::optional<std::string>>("label");
  if (!label) return std::unexpected(label.error());
  if (label->has_value() && **label != window())
    return std::unexpected(fmt::format("{} acts only on the calling window `{}`, not on `{}`", command(), window(), **label));
  auto w = app().get_window(window());
  if (!w) return std::unexpected("window `" + window() + "` not found");
  return *w;
}

// Holds the state's mutex and drops everything tied to the window. Menu entries whose weak
// reference has expired are pruned whatever window made them. It returns the removed shortcuts'
// accelerators so the caller can ungrab them after the lock is released.
std::vector<std::string> forget_window(ServiceState& state, std::string_view window) {
  std::lock_guard lock(state.m);
  state.resources.forget_window(window);
  std::erase_if(state.listeners, [&](const EventListener& l) { return l.window == window; });
  std::erase_if(state.app_listeners, [&](const AppListener& l) { return l.window == window; });
  for (auto& [event, windows] : state.notification_listeners) std::erase(windows, window);
  std::erase_if(state.menu_items, [](const auto& item) { return item.second.expired(); });
  std::vector<std::string> shortcuts;
  // erase returns the next iterator, so entries are removed while walking without invalidating it.
  for (auto it = state.shortcuts.begin(); it != state.shortcuts.end();) {
    if (it->second.window != window) {
      ++it;
      continue;
    }
    shortcuts.push_back(it->first);
    it = state.shortcuts.erase(it);
  }
  return shortcuts;
}

// Each hook is wrapped around the program's own, which is moved into the wrapper and still called.
// running is filled by setup, so a window event that comes before setup finds no core and skips
// the cleanup.
void install(AppDefinition& def, AppHooks hooks) {
  auto installed = std::make_shared<const Installed>(Installed{std::move(hooks), def.config});
  // Window events carry only their window; the application is known from
  // the start-up hook on.
  auto running = std::make_shared<std::weak_ptr<ShellCore>>();

  def.setup = [running, next = std::move(def.setup)](ShellHandle app) {
    *running = app.core();
    if (next) next(std::move(app));
  };
  def.dispatch_command = [installed, next = std::move(def.dispatch_command)](CommandCall call) -> bool {
    // Calls outside the service namespace go to the program's dispatcher; without one, the call
    // counts as unknown.
    if (!is_service_key(call.command)) return next && next(std::move(call));
    auto it = table().find(call.command);
    if (it == table().end()) return false;  // the shell answers "Command ... not found"
    execute(*it->second, std::move(call), installed);
    return true;
  };
  def.on_window_event = [running, next = std::move(def.on_window_event)](ShellWindow window, const WindowEvent& event) {
    if (next) next(window, event);
    // The program's handler sees the event first; the service cleanup follows only on Destroyed.
    if (event.kind != WindowEventKind::Destroyed) return;
    auto core = running->lock();
    if (!core) return;
    ShellHandle app(core);
    // A page's global shortcuts end with its window.
    auto shortcuts = forget_window(*state_of(app), window.label());
    if (auto backend = backend_of(app))
      for (const auto& accelerator : shortcuts) (void)backend->ungrab_shortcut(accelerator);
  };
  // On Linux the user activates the running program again by starting it
  // again: a second start is the application's reopen.
  if (def.on_second_instance)
    def.on_second_instance = [next = std::move(def.on_second_instance)](ShellHandle app, std::vector<std::string> args,
                                                                        std::string cwd) {
      next(app, std::move(args), std::move(cwd));
      app_event(app, *state_of(app), RunEventKind::Reopen);
    };
  // Reopen and ExitRequested reach the services before the program's handler.
  def.on_run_event = [next = std::move(def.on_run_event)](ShellHandle app, const RunEvent& event) {
    if (event.kind == RunEventKind::Reopen || event.kind == RunEventKind::ExitRequested)
      app_event(app, *state_of(app), event.kind);
    if (next) next(app, event);
  };
  // Items of page-made menus go to their page, never to the program's
  // own menu handler.
  def.on_menu_event = [next = std::move(def.on_menu_event)](ShellHandle app, std::string_view id) {
    if (is_page_menu_id(id)) {
      menu_item_activated(app, *state_of(app), std::string(id));
      return;
    }
    if (next) next(app, id);
  };
}

// The callback holds only weak references, so it keeps neither the application nor the state
// alive. Once either is gone, an activation does nothing.
MenuActivated menu_activation(const ShellHandle& app, std::weak_ptr<ServiceState> state) {
  std::weak_ptr<ShellCore> core = app.core();
  return [core, state](const std::string& native_id) {
    auto c = core.lock();
    auto s = state.lock();
    if (c && s) menu_item_activated(ShellHandle(c), *s, native_id);
  };
}

}  // namespace selka::shell::services
