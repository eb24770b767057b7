// The application service: who the application is, application-event
// listeners, and the default window icon.
#include <cstdlib>

#include "shell_plugins/context.hpp"

namespace selka::shell_plugins {

namespace {

// The application events a page may listen to, with the run event behind
// each: the user starts the running program again, the program is ending.
struct AppEventName {
  std::string_view name;
  shell::RunEventKind kind;
};
constexpr AppEventName kAppEvents[] = {
    {"reopen", shell::RunEventKind::Reopen},
    {"exit-requested", shell::RunEventKind::ExitRequested},
};
// The page event that carries an application event: "app://" and its name.
constexpr std::string_view kAppEventPrefix = "app://";

Answer name(Call& c) { return done(c.config().product_name); }
Answer version(Call& c) { return done(c.config().version); }
Answer identifier(Call& c) { return done(c.config().identifier); }

Answer shell_version(Call& c) {
  PLUGIN_TRY(backend, c.backend());
  return done(backend->shell_version());
}

// How the program was packaged: an AppImage says so in its environment;
// any other install is not a bundle the shell knows.
Answer bundle_type(Call&) {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) return done("appimage");
  return done();
}

Answer supports_multiple_windows(Call&) { return done(true); }

Answer register_listener(Call& c) {
  PLUGIN_TRY(event, c.arg<std::string>("event"));
  auto known = std::ranges::find(kAppEvents, event, &AppEventName::name);
  if (known == std::end(kAppEvents))
    return failed(c.bad_arg("event", fmt::format("unknown application event `{}`, expected `reopen` or `exit-requested`", event)));
  std::lock_guard lock(c.state().m);
  const std::uint32_t id = c.state().next_listener_id++;
  c.state().app_listeners.push_back({id, c.window(), event});
  return done(id);
}

Answer remove_listener(Call& c) {
  PLUGIN_TRY(event, c.arg<std::string>("event"));
  PLUGIN_TRY(id, c.arg<std::uint32_t>("id"));
  std::lock_guard lock(c.state().m);
  auto removed = std::erase_if(c.state().app_listeners, [&](const AppListener& l) {
    return l.id == id && l.event == event && l.window == c.window();
  });
  if (removed == 0) return failed(fmt::format("no application-event listener {} for `{}` in this window", id, event));
  return done();
}

Answer default_window_icon(Call& c) {
  if (!c.hooks().default_window_icon) return done();
  auto icon = c.hooks().default_window_icon();
  if (!icon) return done();
  std::lock_guard lock(c.state().m);
  return done(c.state().resources.add(c.window(), std::make_shared<Image>(Image{std::move(*icon)})));
}

constexpr Operation kAppOperations[] = {
    {"app.name", Exec::Main, name},
    {"app.version", Exec::Main, version},
    {"app.shell_version", Exec::Main, shell_version},
    {"app.identifier", Exec::Main, identifier},
    {"app.bundle_type", Exec::Main, bundle_type},
    {"app.register_listener", Exec::Main, register_listener},
    {"app.remove_listener", Exec::Main, remove_listener},
    {"app.supports_multiple_windows", Exec::Main, supports_multiple_windows},
    {"app.default_window_icon", Exec::Main, default_window_icon},
};

}  // namespace

std::span<const Operation> app_operations() { return kAppOperations; }

void app_event(const shell::ShellHandle& app, ServiceState& state, shell::RunEventKind kind) {
  auto known = std::ranges::find(kAppEvents, kind, &AppEventName::kind);
  if (known == std::end(kAppEvents)) return;
  std::vector<std::pair<std::string, std::uint32_t>> targets;
  {
    std::lock_guard lock(state.m);
    for (const AppListener& l : state.app_listeners)
      if (l.event == known->name) targets.emplace_back(l.window, l.id);
  }
  const std::string event = std::string(kAppEventPrefix) + std::string(known->name);
  for (const auto& [window, id] : targets) send_to_window(app, window, event, {{"id", id}});
}

}  // namespace selka::shell_plugins
