#include "app/permission_check.hpp"

#include "config/access.hpp"
#include "config/window_labels.hpp"

namespace selka::app {

void attach_permission_check(shell::AppDefinition& def, const config::CompiledConfiguration& configuration) {
  // Without tables nothing may pass.
  def.check_command = [permissions = configuration.permissions](
                          const shell::CommandCall& call) -> std::optional<std::string> {
    if (!permissions) return config::not_allowed_text(call.command);
    return config::check_command(*permissions, call);
  };
}

shell::AudioCapturePolicy audio_capture_policy(const config::CompiledConfiguration& configuration) {
  // The web engine asks before a page records: only the windows that hold
  // calls, and only for a page their grants trust.
  return {[permissions = configuration.permissions](std::string_view window, std::string_view origin) {
    if (!permissions) return false;
    if (window != config::kMainWindowLabel && window != config::kCallPopupLabel) return false;
    return config::trusts_origin(*permissions, window, window, origin);
  }};
}

}  // namespace selka::app
