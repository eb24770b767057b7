// Inside the service layer: one call's context, the argument reader, the
// operation table and the per-application state the operations share.
#pragma once

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "shell/arguments.hpp"
#include "shell_plugins/resources.hpp"
#include "shell_plugins/shell_plugins.hpp"

namespace selka::shell_plugins {

// A native event listener a page registered (event.listen).
struct EventListener {
  std::uint32_t id = 0;
  std::string window;                 // where the listener lives
  std::string event;
  std::optional<std::string> target;  // the window whose events it hears; nothing: any window
};

// An application-event listener (app.register_listener).
struct AppListener {
  std::uint32_t id = 0;
  std::string window;
  std::string event;
};

// A global shortcut a page registered: the window that hears it.
struct ShortcutOwner {
  std::string window;
  std::string spelling;  // as the page wrote it
};

// Everything the services keep for one running application. Guarded by one
// lock; no operation holds it while it calls the backend or the page.
class ServiceState {
 public:
  std::mutex m;
  Resources resources;  // per window
  std::vector<EventListener> listeners;
  std::vector<AppListener> app_listeners;
  std::map<std::string, ShortcutOwner, std::less<>> shortcuts;  // by normalised accelerator
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays;   // by tray id
  std::uint32_t next_listener_id = 1;
  std::uint64_t next_tray_number = 1;
  // Which window hears notification events (notification.register_listener).
  std::map<std::string, std::vector<std::string>, std::less<>> notification_listeners;  // event -> windows
  bool notification_actions_heard = false;  // the centre's action listener is ours
  std::int32_t next_notification_id = 1;
  // The page-made menu installed as the application menu, and per window.
  std::shared_ptr<MenuNode> app_menu;
  std::map<std::string, std::shared_ptr<MenuNode>, std::less<>> window_menus;
  // Every page-made item by native id, for the backends' activations.
  std::map<std::string, std::weak_ptr<MenuNode>, std::less<>> menu_items;
  std::uint64_t next_menu_number = 1;
};

// What PluginSet keeps for the application's lifetime.
struct Installed {
  AppHooks hooks;
  std::shared_ptr<const shell::ConfigView> config;
};

class Call;
// An operation's answer: its JSON result or error text; nothing when the
// operation answers later through the reply itself.
using Answer = std::optional<Result<json::Value>>;
using Handler = Answer (*)(Call&);

enum class Exec {
  Main,      // on the main thread
  Blocking,  // on the blocking pool: touches files or waits for the system
};

struct Operation {
  std::string_view key;
  Exec exec;
  Handler run;
};

// The operations of each service (one table per source file).
std::span<const Operation> app_operations();
std::span<const Operation> event_operations();
std::span<const Operation> image_operations();
std::span<const Operation> menu_operations();
std::span<const Operation> path_operations();
std::span<const Operation> tray_operations();
std::span<const Operation> window_operations();
std::span<const Operation> plugin_operations();
std::span<const Operation> notification_operations();
std::span<const Operation> os_operations();
std::span<const Operation> resource_operations();

class Call {
 public:
  Call(shell::CommandCall call, std::shared_ptr<ServiceState> state, std::shared_ptr<const Installed> installed,
       std::shared_ptr<PluginBackend> backend)
      : call_(std::move(call)), state_(std::move(state)), installed_(std::move(installed)), backend_(std::move(backend)) {}

  const shell::CommandCall& call() const { return call_; }
  const std::string& command() const { return call_.command; }
  // The calling window: taken from the shell, never from the arguments.
  const std::string& window() const { return call_.window_label; }
  shell::ShellHandle app() const { return call_.handle(); }
  ServiceState& state() { return *state_; }
  const std::shared_ptr<ServiceState>& shared_state() const { return state_; }
  const AppHooks& hooks() const { return installed_->hooks; }
  const shell::ConfigView& config() const { return *installed_->config; }
  const shell::Reply& reply() const { return call_.reply; }
  // The backend's own services; an error text when the shell has none.
  Result<PluginBackend*> backend() const;

  // A named argument: required unless T is std::optional. Of a key given
  // twice the last value counts, as the page's arguments are a map.
  template <class T>
  Result<T> arg(std::string_view key) const {
    return shell::read_arg<T>(call_, key);
  }
  // The text of an argument error.
  std::string bad_arg(std::string_view key, std::string_view cause) const {
    return shell::invalid_arg_text(call_.command, key, cause);
  }

  // The window an operation acts on: `label` when given, else the caller.
  Result<shell::ShellWindow> target_window() const;
  // The caller's own window; a `label` naming another one is refused, so a
  // page can change no window but its own.
  Result<shell::ShellWindow> own_window() const;

 private:
  shell::CommandCall call_;
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<const Installed> installed_;
  std::shared_ptr<PluginBackend> backend_;
};

// Unwraps a Result inside a handler: returns its error as the answer.
#define PLUGIN_TRY(var, expr)                                    \
  auto var##_r = (expr);                                         \
  if (!var##_r) return Answer(std::unexpected(var##_r.error())); \
  auto var = std::move(*var##_r)

inline Answer done(json::Value v = nullptr) { return Answer(std::move(v)); }
inline Answer failed(std::string text) { return Answer(std::unexpected(std::move(text))); }
inline Answer status_answer(const Status& st) { return st ? done() : failed(st.error()); }

// JSON forms shared by several services.
json::Value to_json(shell::PhysicalPosition p);
json::Value to_json(shell::PhysicalSize s);
json::Value to_json(const shell::Monitor& m);

// Delivers a page event to one window (main thread or any; errors ignored,
// as for every event).
void send_to_window(const shell::ShellHandle& app, const std::string& window, std::string_view name,
                    const json::Value& payload);

// Drops what a window owned (its resources, listeners and shortcuts) once
// it is gone; answers the shortcuts to let go of.
std::vector<std::string> forget_window(ServiceState& state, std::string_view window);

// Per-menu-item activation from any backend.
void menu_item_activated(const shell::ShellHandle& app, ServiceState& state, const std::string& native_id);
MenuActivated menu_activation(const shell::ShellHandle& app, std::weak_ptr<ServiceState> state);
// Application events (app.register_listener) for the run events.
void app_event(const shell::ShellHandle& app, ServiceState& state, shell::RunEventKind kind);

}  // namespace selka::shell_plugins
