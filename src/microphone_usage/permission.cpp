/*
 * Reports the microphone gate's authorization state in the page's words. It also asks the gate for
 * access on the main thread and blocks the caller on a oneshot channel until an answer arrives.
 */
#include "microphone_usage/permission.hpp"

#include "platform/facilities.hpp"
#include "platform/microphone_permission/microphone_permission.hpp"
#include "runtime/sync.hpp"

namespace selka::microphone_usage {

namespace {
constexpr std::string_view kRequestFailed = "Microphone access request failed";
}

std::string_view permission_status_text(int authorization_status) {
  namespace mic = platform::microphone_permission;
  switch (authorization_status) {
    // Restricted and denied both read as "denied". Every state not listed here reads as "prompt".
    case mic::kRestricted:
    case mic::kDenied:
      return "denied";
    case mic::kAuthorized:
      return "granted";
    default:
      return "prompt";
  }
}

std::string_view microphone_permission_status() {
  auto gate = platform::facilities()->microphone_gate;
  // Without audio the gate's state is not read at all.
  if (!gate->audio_available()) return "prompt";
  return permission_status_text(gate->authorization_status());
}

Result<bool> request_microphone_access(shell::ShellHandle app) {
  auto [sender, receiver] = runtime::oneshot<bool>();
  auto posted = app.run_on_main([sender = std::move(sender)]() mutable {
    auto gate = platform::facilities()->microphone_gate;
    if (!gate->audio_available()) {
      (void)sender.send(false);
      return;
    }
    // The sender is moved on into the gate's callback. Without audio, false is sent at once and
    // the user is never asked.
    gate->request_access([sender = std::move(sender)](bool granted) mutable { (void)sender.send(granted); });
  });
  if (!posted) return fail(kRequestFailed);
  auto answer = receiver.wait();
  // An empty result from the wait gives the same failure as a post that could not be made.
  if (!answer) return fail(kRequestFailed);
  return *answer;
}

}  // namespace selka::microphone_usage
