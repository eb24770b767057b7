#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "app/entry_points.hpp"
#include "environment/offline_page.hpp"
#include "app/permission_check.hpp"
#include "app/plugin_set.hpp"
#include "environment/subdomain.hpp"
#include "mcp/commands.hpp"
#include "windows/window_events.hpp"
#include "config/configuration.hpp"
#include "shell_plugins/shell_plugins.hpp"
#include "shell/shell.hpp"
#include "util/unicode.hpp"

namespace selka::app {

namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;
constexpr const char* kConfigThreadName = "selka-config";

struct ConfigJob {
  const config::BuildInputs* inputs = nullptr;
  std::optional<config::CompiledConfiguration> result;
};

// The configuration thread's whole job. A defect in the compiled-in data is
// reported the way a failing thread reports itself; a failed allocation is
// not caught and ends the process at once.
void* build_configuration_thread(void* raw) {
  auto* job = static_cast<ConfigJob*>(raw);
  pthread_setname_np(pthread_self(), kConfigThreadName);
  try {
    job->result.emplace(config::run::inner(*job->inputs));
  } catch (const config::BuildError& e) {
    fmt::print(stderr, "thread '{}' failed at {}:{}:{}:\n{}\n", kConfigThreadName, e.where().file_name(),
               e.where().line(), e.where().column(), e.what());
  }
  return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack and joins it.
// Nothing after a failure: the message is already on standard error.
std::shared_ptr<config::CompiledConfiguration> build_configuration(const config::BuildInputs& inputs) {
  ConfigJob job{.inputs = &inputs, .result = std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_configuration_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", std::strerror(rc));
    return nullptr;
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    fmt::print(stderr, "error while creating the application configuration: its build thread failed\n");
    return nullptr;
  }
  return std::make_shared<config::CompiledConfiguration>(std::move(*job.result));
}

int compose_and_run(shell::Backend& backend, std::vector<std::string> args, const config::BuildInputs& inputs,
                    std::function<void()> once_displayed) {
  std::shared_ptr<config::CompiledConfiguration> built = build_configuration(inputs);
  if (!built) return kStartupFailureStatus;
  environment::subdomain::apply_to_config(*built);
  std::shared_ptr<const config::CompiledConfiguration> config = std::move(built);

  shell::AppDefinition def;
  def.args = std::move(args);
  def.config = config->shell_view();
  auto plugins = app::plugin_set(config, def.config);

  // Plug-in service settings the shell takes from the program.
  def.window_state_filter = app::window_state_filter;
  def.schemes.emplace(std::string(environment::kOfflineScheme), environment::serve_offline_page);
  // A failed load of the company's address in "main" shows the offline page.
  def.on_load_failed = [config](shell::ShellHandle, const shell::LoadFailure& failure) {
    return environment::offline_page_for_failed_load(config->build.main_url, failure);
  };
  def.build_menu = app::build_application_menu;

  // The configuration is registered before anything that may read it runs.
  def.setup = [config, once_displayed = std::move(once_displayed)](shell::ShellHandle app) {
    if (once_displayed) once_displayed();
    app.state().put<const config::CompiledConfiguration>(config);
    app::setup_application(std::move(app));
  };

  // Every page call passes the permission check first. A name with a dot is
  // a platform service's; any other is one of the program's own commands.
  app::attach_permission_check(def, *config);
  // The page's answer to an agent's tool call may come over main's line.
  def.line_commands = mcp::line_commands();
  def.dispatch_command = [plugins](shell::CommandCall call) {
    if (shell_plugins::is_plugin_key(call.command)) return plugins->dispatch(std::move(call));
    return app::dispatch_command(std::move(call));
  };

  // Events go to the program's handlers and to the plug-ins, which watch
  // them for the pages' listeners, page-made menus and windows that go away.
  def.on_window_event = [plugins](shell::ShellHandle app, shell::ShellWindow window,
                                  const shell::WindowEvent& event) {
    windows::handle_window_event(app, window, event);
    plugins->window_event(app, window, event);
  };
  def.on_run_event = [plugins](shell::ShellHandle app, const shell::RunEvent& event) {
    plugins->run_event(app, event);
    app::handle_run_event(std::move(app), event);
  };
  def.on_second_instance = [plugins](shell::ShellHandle app, std::vector<std::string> args, std::string cwd,
                                     shell::ActionProof proof) {
    if (app::handle_second_instance(app, std::move(args), std::move(cwd), std::move(proof)))
      plugins->second_instance(app);
  };
  // Items of page-made menus go to their page, never to the program's menu.
  def.on_menu_event = [plugins](shell::ShellHandle app, std::string_view id) {
    if (!plugins->menu_event(app, id)) app::handle_menu_event(std::move(app), id);
  };

  Result<int> status = backend.run(std::move(def));
  if (!status) {
    // The reason may quote the environment (the runtime folder, the display)
    // or a path from it.
    fmt::print(stderr, "selka: {}\n", util::escape_control_characters(status.error()));
    return kStartupFailureStatus;
  }
  return *status;
}

}  // namespace

int run_on(shell::Backend& backend, std::vector<std::string> args) {
  return compose_and_run(backend, std::move(args), config::shipped_inputs(), nullptr);
}

int run_on(shell::Backend& backend, std::vector<std::string> args, const config::BuildInputs& inputs) {
  return compose_and_run(backend, std::move(args), inputs, nullptr);
}

int run_on(shell::Backend& backend, std::vector<std::string> args, std::function<void()> once_displayed) {
  return compose_and_run(backend, std::move(args), config::shipped_inputs(), std::move(once_displayed));
}

}  // namespace selka::app
