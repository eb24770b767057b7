/*
 * Runs the application menu's cache clearing. prompt_cache_clear posts run_cache_clear_dialog to
 * the main thread. The dialog refuses while a call session is open, asks for confirmation, then
 * shows "main" and evaluates kClearCacheScript in it. Only a failure to hand the script over is
 * reported; the page's catch swallows its own errors, and the reload follows either way.
 */
#include "app/cache_clear.hpp"

#include "app/mac_alert.hpp"
#include "config/window_labels.hpp"
#include "windows/call_session.hpp"
#include "windows/main_window.hpp"

namespace selka::app {

const std::string_view kClearCacheScript = R"JS((async () => {
  try {
    if ('serviceWorker' in navigator) {
      const registrations = await navigator.serviceWorker.getRegistrations();
      await Promise.all(registrations.map((r) => r.unregister()));
    }
    if ('caches' in window) {
      const names = await caches.keys();
      await Promise.all(names.map((n) => caches.delete(n)));
    }
  } catch (_) {
  } finally {
    window.location.reload();
  }
})();)JS";

void run_cache_clear_dialog(const shell::ShellHandle& app) {
  if (!app.is_main_thread()) return;
  // Reloading would drop the page's calls; the test is made once, before the
  // question.
  if (windows::has_open_call_session()) {
    warn(app, "Selka cannot clear the cache during a call.",
                    "Reloading would end the call. Try again once the call is over.");
    return;
  }
  if (!app->confirm("Clear cache",
                    "Selka discards the cached interface and reloads a fresh copy from the server. You stay signed in.",
                    "Clear and reload", "Cancel"))
    return;
  auto main = app.get_window(config::kMainWindowLabel);
  // When there is no "main" window, the request ends here after the user confirmed it, and no
  // warning is shown.
  if (!main) return;
  windows::show_main_window_impl(app);
  // The error text from eval becomes the warning's informative text.
  if (auto handed = main->eval(std::string(kClearCacheScript)); !handed)
    warn(app, "Selka could not clear the cache.", handed.error());
}

void prompt_cache_clear(shell::ShellHandle app) {
  (void)app.run_on_main([app] { run_cache_clear_dialog(app); });
}

}  // namespace selka::app
