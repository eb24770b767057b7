#include "backends/gtk/gtk_backend.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "backends/gtk/gtk_core.hpp"
#include "backends/gtk/plugin_backend.hpp"
#include "backends/gtk/single_instance.hpp"

namespace selka::backends::gtk {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The executable's path as it was when this process started. An update swaps
// the installation folder while we run; afterwards /proc/self/exe names the
// removed old folder, while this path names the new executable.
std::string executable_at_start() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return "/proc/self/exe";
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

// Replaces the process with a fresh start of the executable at its path: an
// update may have swapped a new build in there while this one ran.
void exec_self(std::string path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(path.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(path.c_str(), argv.data());
  std::fprintf(stderr, "selka: cannot restart %s: %s\n", path.c_str(), std::strerror(errno));
}

// The value of a variable that names a display; empty counts as unset.
std::optional<std::string> display_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Why GTK found no display, naming the ones it was pointed at. GTK tries
// X11 first (see below) and then Wayland.
std::string no_display_text() {
  const auto x11 = display_variable("DISPLAY");
  const auto wayland = display_variable("WAYLAND_DISPLAY");
  std::string tried;
  if (x11) tried = fmt::format("the X11 display \"{}\" (DISPLAY)", *x11);
  if (wayland) tried += fmt::format("{}the Wayland display \"{}\" (WAYLAND_DISPLAY)", x11 ? " or " : "", *wayland);
  if (tried.empty())
    return "Selka needs a graphical display, and none is set: DISPLAY and WAYLAND_DISPLAY are both empty. "
           "Start it in a desktop session, or under xvfb-run.";
  return fmt::format("Selka needs a graphical display and could not open {}.", tried);
}

}  // namespace

Result<int> GtkBackend::run(shell::AppDefinition def) {
  if (!def.config) return fail("the application has no configuration");
  const std::string executable = executable_at_start();
  const bool single_instance = static_cast<bool>(def.on_second_instance);
  const auto folder = instance_folder(def.config->identifier);
  auto core = std::make_shared<GtkCore>(std::move(def));

  std::unique_ptr<SingleInstance> instance;
  if (single_instance) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    std::weak_ptr<GtkCore> weak = core;
    auto claim = SingleInstance::claim(folder, core->args(), cwd,
                                       [weak](std::vector<std::string> args, std::string dir) {
                                         if (auto c = weak.lock()) c->second_instance(std::move(args), std::move(dir));
                                       });
    if (!claim) return std::unexpected("single instance: " + claim.error());
    if (claim->handed_off()) return 0;
    instance = std::move(claim->primary);
    core->set_instance_release([&instance] { instance.reset(); });
  }

  // Window positions are X11 coordinates; on a Wayland session the app runs
  // through XWayland when it can. No other backend: GTK's HTML one
  // (broadway) is no desktop's display, and looking for its server when
  // there is no display made ~/.cache on a system without XDG_RUNTIME_DIR.
  gdk_set_allowed_backends("x11,wayland");
  if (!gtk_init_check(nullptr, nullptr)) return fail(no_display_text());
  if (auto built = core->build(); !built) {
    core->release_native();
    return std::unexpected(built.error());
  }
  // The page's platform services (plugin_backend.cpp), before setup runs.
  core->state().put<shell::PluginBackend>(make_plugin_backend(core));
  const int code = core->run();
  // Let GTK finish the windows' destruction before a restart replaces the
  // process.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  core->release_native();
  instance.reset();
  if (core->restart_requested()) exec_self(executable, core->args());
  return code;
}

}  // namespace selka::backends::gtk
