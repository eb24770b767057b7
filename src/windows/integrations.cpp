#include "windows/integrations.hpp"

#include <system_error>

namespace selka::windows {

namespace {

// Kept apart from the record above so that one may still be registered.
struct ProgramIntegrationHooks {
  std::shared_ptr<const IntegrationHooks> hooks;
};

IntegrationHooks quiet_hooks() {
  IntegrationHooks h;
  h.report_call = [](shell::ShellHandle, const ShowCallPayload&) {};
  h.report_call_ended = [](shell::ShellHandle, const std::string&) {};
  h.remove_delivered = [](shell::ShellHandle, const std::string&) {};
  h.is_bundled = running_executable_is_bundled;
  return h;
}

}  // namespace

bool bundle_rule(const std::filesystem::path& executable) {
  for (auto p = executable; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return true;
    if (p == p.parent_path()) break;
  }
  return false;
}

bool running_executable_is_bundled() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return !ec && bundle_rule(exe);
}

std::shared_ptr<const IntegrationHooks> integration_hooks(const shell::ShellHandle& app) {
  if (auto hooks = app.state().try_get<const IntegrationHooks>()) return hooks;
  if (auto program = app.state().try_get<const ProgramIntegrationHooks>()) return program->hooks;
  static const auto quiet = std::make_shared<const IntegrationHooks>(quiet_hooks());
  return quiet;
}

namespace {
IntegrationHooks completed(IntegrationHooks hooks) {
  auto fallback = quiet_hooks();
  if (!hooks.report_call) hooks.report_call = std::move(fallback.report_call);
  if (!hooks.report_call_ended) hooks.report_call_ended = std::move(fallback.report_call_ended);
  if (!hooks.remove_delivered) hooks.remove_delivered = std::move(fallback.remove_delivered);
  if (!hooks.is_bundled) hooks.is_bundled = std::move(fallback.is_bundled);
  return hooks;
}
}  // namespace

bool register_integration_hooks(const shell::ShellHandle& app, IntegrationHooks hooks) {
  return app.state().adopt(std::make_shared<const IntegrationHooks>(completed(std::move(hooks))));
}

bool register_program_integration_hooks(const shell::ShellHandle& app, IntegrationHooks hooks) {
  return app.state().manage(
      ProgramIntegrationHooks{std::make_shared<const IntegrationHooks>(completed(std::move(hooks)))});
}

}  // namespace selka::windows
