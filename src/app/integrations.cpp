#include "app/integrations.hpp"

#include "call_kit/call_kit.hpp"
#include "notifications/notifications.hpp"
#include "windows/integrations.hpp"

namespace selka::app {

void register_integrations(const shell::ShellHandle& app) {
  windows::IntegrationHooks hooks;
  hooks.report_call = call_kit::report_call;
  hooks.report_call_ended = call_kit::report_call_ended;
  hooks.remove_delivered = [](shell::ShellHandle a, const std::string& id) { notifications::remove_delivered(a, id); };
  hooks.is_bundled = [] { return notifications::is_bundled(); };
  windows::register_program_integration_hooks(app, std::move(hooks));
}

}  // namespace selka::app
