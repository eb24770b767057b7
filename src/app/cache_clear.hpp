// Clearing the page's cached interface from the application menu.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace selka::app {

// Unregisters every service worker, deletes every Cache Storage cache, and
// reloads the page in every case (a service-worker failure skips the
// caches). Cookies and local storage stay, so the user stays signed in.
extern const std::string_view kClearCacheScript;

// The "Clear cache…" menu item: posts the dialog to the main thread and
// returns. The dialog refuses during any open session; after the user's
// confirmation it brings "main" forward and hands it the script.
void prompt_cache_clear(shell::ShellHandle app);

// The dialog itself; does nothing off the main thread.
void run_cache_clear_dialog(const shell::ShellHandle& app);

}  // namespace selka::app
