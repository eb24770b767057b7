#include "app/integrations.hpp"

#include "call_kit/call_kit.hpp"
#include "notifications/notifications.hpp"
#include "platform/search_index/search_index.hpp"
#include "windows/integrations.hpp"
#include "windows/main_window.hpp"

namespace selka::app {

namespace {

// The desktop's search calls from its own thread; the program answers on
// the main thread, as it answers the system's activities. The handlers hold
// the application weakly: it may have ended while the search stays. The
// time of the user's choice is the proof that brings main forward.
void route_search_choices(const shell::ShellHandle& app) {
  std::weak_ptr<shell::ShellCore> weak = app.core();
  platform::search_index::set_open_handlers(
      [weak](const std::string& identifier, std::uint32_t timestamp) {
        auto core = weak.lock();
        if (!core) return;
        (void)shell::ShellHandle(std::move(core)).run_on_main([identifier, timestamp] {
          const call_kit::UserActivity opened{std::string(call_kit::SEARCH_ITEM_ACTIVITY), std::nullopt, identifier,
                                              shell::ActionProof{.timestamp = timestamp}};
          (void)call_kit::continue_user_activity(&opened);
        });
      },
      [weak](std::uint32_t timestamp) {
        auto core = weak.lock();
        if (!core) return;
        (void)shell::ShellHandle(std::move(core)).run_on_main([weak, timestamp] {
          if (auto again = weak.lock())
            windows::present_main_window(shell::ShellHandle(std::move(again)), shell::ActionProof{.timestamp = timestamp});
        });
      });
}

}  // namespace

void register_integrations(const shell::ShellHandle& app) {
  windows::IntegrationHooks hooks;
  hooks.report_call = call_kit::report_call;
  hooks.report_call_ended = call_kit::report_call_ended;
  hooks.remove_delivered = [](shell::ShellHandle a, const std::string& id) { notifications::remove_delivered(a, id); };
  hooks.is_bundled = [] { return notifications::is_bundled(); };
  windows::register_program_integration_hooks(app, std::move(hooks));
  route_search_choices(app);
}

}  // namespace selka::app
