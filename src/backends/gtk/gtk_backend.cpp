#include "backends/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backends/gtk/gtk_core.hpp"
#include "backends/gtk/plugin_backend.hpp"
#include "backends/gtk/single_instance.hpp"
#include "backends/gtk/startup_notification.hpp"
#include "util/unicode.hpp"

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
  // The path is where the program was installed: the user's folder names.
  const std::string why = std::strerror(errno);
  std::fprintf(stderr, "selka: cannot restart %s: %s\n", util::escape_control_characters(path).c_str(), why.c_str());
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

// The signals that end a desktop program: a logout or `kill` (SIGTERM),
// Ctrl+C in its terminal (SIGINT), its terminal closed (SIGHUP).
constexpr std::array kExitSignals{SIGTERM, SIGINT, SIGHUP};

bool ignored_at_start(int signal) {
  struct sigaction inherited{};
  return ::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
}

// An exit signal noted before the loop's own sources took the signals.
std::atomic<int> early_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "noted from a signal handler");

void note_early_signal(int signal) { early_signal.store(signal, std::memory_order_relaxed); }

// Each exit signal asks for the exit a quit from the menu asks for, on the
// main thread: GLib's signal sources turn the signal into a callback of the
// default main context, so nothing runs in the handler itself and no signal
// is blocked (a blocked mask would pass to every program we start). A signal
// that arrives before the loop runs waits for its first turn, and so does one
// that take_exit_signals_early() noted before these sources existed. The first one
// gives all three their default action back, so that another one while the
// exit's steps run ends the program at once. A signal the program was
// started with ignored (nohup, a background job of a script) stays ignored.
class ExitSignals {
 public:
  explicit ExitSignals(std::function<void()> exit) : exit_(std::move(exit)) {
    for (int signal : kExitSignals) {
      if (ignored_at_start(signal)) continue;
      watched_.push_back(signal);
      sources_.push_back(g_unix_signal_add(signal, &ExitSignals::heard, this));
    }
    // GLib's handlers are in place: one noted before is heard as they
    // would have heard it, in the loop's first turn.
    if (early_signal.exchange(0, std::memory_order_relaxed) != 0) early_ = g_idle_add(&ExitSignals::heard_early, this);
  }
  ~ExitSignals() {
    if (early_) g_source_remove(std::exchange(early_, 0));
    stop();
  }
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  static gboolean heard(gpointer data) {
    auto* self = static_cast<ExitSignals*>(data);
    self->stop();
    self->exit_();
    return G_SOURCE_REMOVE;
  }

  static gboolean heard_early(gpointer data) {
    static_cast<ExitSignals*>(data)->early_ = 0;
    return heard(data);
  }

  // GLib puts back the default action when a signal's last source goes;
  // the source being dispatched goes only once its callback has returned,
  // and until then a second signal would count as the first.
  void stop() {
    for (guint id : std::exchange(sources_, {})) g_source_remove(id);
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signal : std::exchange(watched_, {})) ::sigaction(signal, &fallback, nullptr);
  }

  std::function<void()> exit_;
  std::vector<int> watched_;
  std::vector<guint> sources_;
  guint early_ = 0;  // a signal noted before, not yet heard
};

// A second start waits on the running instance (for room to send its
// request, for the answer, or out a pause between tries) with the default
// context turning, where the exit signals' sources are heard: one of them
// asks for the exit, which ends the wait and with it the start. The running
// instance is left alone (stopped, say, and unable to answer).
bool wait_hearing_exit_signals(const GtkCore& core, int fd, SingleInstance::Ready ready,
                               std::chrono::milliseconds limit) {
  struct Waiting {
    bool ready = false;
    bool over = false;
  } waiting;
  const auto condition = ready == SingleInstance::Ready::Writable ? G_IO_OUT : G_IO_IN;
  const guint watch = fd < 0 ? 0
                             : g_unix_fd_add(
                                   fd, static_cast<GIOCondition>(condition | G_IO_HUP | G_IO_ERR),
                                   [](gint, GIOCondition, gpointer data) -> gboolean {
                                     static_cast<Waiting*>(data)->ready = true;
                                     return G_SOURCE_REMOVE;
                                   },
                                   &waiting);
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        static_cast<Waiting*>(data)->over = true;
        return G_SOURCE_REMOVE;
      },
      &waiting);
  while (!waiting.ready && !waiting.over && !core.exit_asked()) g_main_context_iteration(nullptr, TRUE);
  if (watch != 0 && !waiting.ready) g_source_remove(watch);
  if (!waiting.over) g_source_remove(timer);
  return !core.exit_asked();
}

}  // namespace

void take_exit_signals_early() {
  for (int signal : kExitSignals) {
    if (ignored_at_start(signal)) continue;
    struct sigaction noting{};
    noting.sa_handler = note_early_signal;
    noting.sa_flags = SA_RESTART;
    sigemptyset(&noting.sa_mask);
    ::sigaction(signal, &noting, nullptr);
  }
}

Result<int> GtkBackend::run(shell::AppDefinition def) {
  if (!def.config) return fail("the application has no configuration");
  const std::string executable = executable_at_start();
  const bool single_instance = static_cast<bool>(def.on_second_instance);
  const auto folder = instance_folder(def.config->identifier);
  auto core = std::make_shared<GtkCore>(std::move(def));
  // From here on, before the claim and the display, so that a signal at
  // any point of the start still ends the run through its exit.
  ExitSignals exit_signals([weak = std::weak_ptr<GtkCore>(core)] {
    if (auto c = weak.lock()) c->exit(0);
  });

  std::unique_ptr<SingleInstance> instance;
  if (single_instance) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    std::weak_ptr<GtkCore> weak = core;
    // A second start's launcher waits for it to end its start: once the
    // running instance has carried it out, that is over.
    auto claim = SingleInstance::claim(
        folder, core->args(), cwd, launch_proof_from_environment(),
        [weak](std::vector<std::string> args, std::string dir, shell::ActionProof proof, SingleInstance::Reply reply) {
          if (auto c = weak.lock()) {
            shell::ActionProof launch = proof;
            c->second_instance(std::move(args), std::move(dir), std::move(proof),
                               [reply = std::move(reply), launch = std::move(launch)]() mutable {
                                 complete_launch(launch);
                                 reply.carried_out();
                               });
          }
        },
        [&core = *core](int fd, SingleInstance::Ready ready, std::chrono::milliseconds limit) {
          return wait_hearing_exit_signals(core, fd, ready, limit);
        });
    if (!claim) return std::unexpected("single instance: " + claim.error());
    // Handed over, or asked to end while it waited for the answer: either
    // way this start is over, and it ends as any start does.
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
