// Routing of platform-service calls and the events the services watch.
#include <exception>
#include <unordered_map>

#include "runtime/runtime.hpp"
#include "shell_plugins/context.hpp"
#include "shell_plugins/menu_model.hpp"
#include "shell_plugins/tray_files.hpp"

namespace selka::shell_plugins {

namespace {

using Table = std::unordered_map<std::string_view, const Operation*>;

// Builds the command table once, on first use, as a function-local static, mapping each
// operation's key to its Operation across every service's span. On a duplicate key, emplace keeps
// the first entry. Both the key view and the pointer refer into the spans' storage, so every span
// must outlive the table.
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

// The application's service state, made on first use.
std::shared_ptr<ServiceState> state_of(const shell::ShellHandle& app) { return app.state().put<ServiceState>(); }

// The backend may be absent; a Call then carries an empty pointer, and Call::backend turns that
// into the "no platform services" error.
std::shared_ptr<PluginBackend> backend_of(const shell::ShellHandle& app) { return app.state().try_get<PluginBackend>(); }

// An empty Answer means the operation keeps the reply and answers it itself later. Otherwise a
// value resolves the call as compact JSON, and an error rejects it.
void answer(const shell::Reply& reply, const Answer& a) {
  if (!a) return;  // the operation answers later
  if (*a) reply.resolve_json(json::write_compact(**a));
  else reply.reject(a->error());
}

// An exception escaping an operation still answers the caller, prefixed by the key, e.g.
// "image.from_path failed: <what>".
void run(const Operation& op, Call& call) {
  try {
    answer(call.reply(), op.run(call));
  } catch (const std::exception& e) {
    call.reply().reject(fmt::format("{} failed: {}", op.key, e.what()));
  }
}

// The Call is shared so it outlives this frame when the work moves to the blocking pool or to the
// main thread. The operation is captured by reference because it lives in the operation spans, not
// here.
void execute(const Operation& op, shell::CommandCall command, const std::shared_ptr<const Installed>& installed) {
  shell::ShellHandle app = command.handle();
  auto call = std::make_shared<Call>(std::move(command), state_of(app), installed, backend_of(app));
  // Blocking operations always go to the pool, whatever thread the command came in on.
  if (op.exec == Exec::Blocking) {
    runtime::spawn_blocking([&op, call] { run(op, *call); });
    return;
  }
  // Main operations run inline when already on the main thread, and otherwise are posted there.
  if (app.is_main_thread()) {
    run(op, *call);
    return;
  }
  // The reply is taken out first so the caller can still be rejected if posting fails and the
  // operation never runs.
  shell::Reply reply = call->reply();
  if (auto posted = app.run_on_main([&op, call] { run(op, *call); }); !posted) reply.reject(posted.error());
}

}  // namespace

// Fails with the command's name when the shell was built without platform services.
Result<PluginBackend*> Call::backend() const {
  if (!backend_) return fail(fmt::format("{} is not available: this shell has no platform services", command()));
  return backend_.get();
}

// An absent or null "label" means the calling window, so {"label":"settings"} acts on the window
// "settings" and {} acts on the caller.
Result<shell::ShellWindow> Call::target_window() const {
  auto label = arg<std::optional<std::string>>("label");
  if (!label) return std::unexpected(label.error());
  const std::string& name = label->has_value() ? **label : window();
  auto w = app().get_window(name);
  if (!w) return std::unexpected("window `" + name + "` not found");
  return *w;
}

// Unlike target_window, a label is accepted only if it names the calling window itself; any other
// name is refused before lookup.
Result<shell::ShellWindow> Call::own_window() const {
  auto label = arg<std::optional<std::string>>("label");
  if (!label) return std::unexpected(label.error());
  if (label->has_value() && **label != window())
    return fail(fmt::format("{} acts only on the calling window `{}`, not on `{}`", command(), window(), **label));
  auto w = app().get_window(window());
  if (!w) return std::unexpected("window `" + window() + "` not found");
  return *w;
}

// Drops, under the state lock, everything the window registered. It returns the keys of its
// removed shortcuts, so the caller can ungrab them after the lock is released.
std::vector<std::string> forget_window(ServiceState& state, std::string_view window) {
  std::lock_guard lock(state.m);
  state.resources.forget_window(window);
  std::erase_if(state.listeners, [&](const EventListener& l) { return l.window == window; });
  std::erase_if(state.app_listeners, [&](const AppListener& l) { return l.window == window; });
  for (auto& [event, windows] : state.notification_listeners) std::erase(windows, window);
  // Prunes activation entries whose node no longer exists; releasing the window's resources just
  // above may have dropped the last owner.
  std::erase_if(state.menu_items, [](const auto& item) { return item.second.expired(); });
  std::vector<std::string> shortcuts;
  // Erases while iterating, so the iterator advances only past entries that are kept.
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

// Hooks and config are frozen into one immutable Installed that every Call of this set shares.
PluginSet::PluginSet(AppHooks hooks, std::shared_ptr<const shell::ConfigView> config)
    : installed_(std::make_shared<const Installed>(Installed{std::move(hooks), std::move(config)})) {}

// False means the command is not a service operation and is left to other handlers. True means it
// was taken and will be answered.
bool PluginSet::dispatch(shell::CommandCall call) const {
  auto it = table().find(call.command);
  if (it == table().end()) return false;
  execute(*it->second, std::move(call), installed_);
  return true;
}

// Only a window's destruction is handled; every other window event is ignored.
void PluginSet::window_event(const shell::ShellHandle& app, const shell::ShellWindow& window, const shell::WindowEvent& event) const {
  if (event.kind != shell::WindowEventKind::Destroyed) return;
  // A page's global shortcuts end with its window.
  auto shortcuts = forget_window(*state_of(app), window.label());
  // Without a backend nothing was grabbed, so nothing is ungrabbed. Ungrab failures are ignored
  // because the window is already gone.
  if (auto backend = backend_of(app))
    for (const auto& accelerator : shortcuts) (void)backend->ungrab_shortcut(accelerator);
}

// Reopen and exit requests go to the application listeners. On the final exit the tray files are
// removed, but only when a config is installed.
void PluginSet::run_event(const shell::ShellHandle& app, const shell::RunEvent& event) const {
  if (event.kind == shell::RunEventKind::Reopen || event.kind == shell::RunEventKind::ExitRequested)
    app_event(app, *state_of(app), event.kind);
  if (event.kind == shell::RunEventKind::Exit && installed_->config)
    remove_tray_files(*state_of(app), installed_->config->identifier);
}

// A second launch reaches pages the same way a reopen does.
void PluginSet::second_instance(const shell::ShellHandle& app) const {
  app_event(app, *state_of(app), shell::RunEventKind::Reopen);
}

// Claims only activations carrying the page-menu prefix; others fall through to the program's own
// menu handling.
bool PluginSet::menu_event(const shell::ShellHandle& app, std::string_view id) const {
  if (!is_page_menu_id(id)) return false;
  menu_item_activated(app, *state_of(app), std::string(id));
  return true;
}

// The callback holds only weak references, so a backend that keeps it does not keep the shell core
// or the service state alive. Once either is gone, activations are dropped.
MenuActivated menu_activation(const shell::ShellHandle& app, std::weak_ptr<ServiceState> state) {
  std::weak_ptr<shell::ShellCore> core = app.core();
  return [core, state](const std::string& native_id) {
    auto c = core.lock();
    auto s = state.lock();
    if (c && s) menu_item_activated(shell::ShellHandle(c), *s, native_id);
  };
}

}  // namespace selka::shell_plugins
