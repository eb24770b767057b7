/*
 * Answers the get_notification_status command from the bundle check alone. A bundled install
 * reports full support; any other install is blocked as NotInstalled. The status becomes JSON with
 * a null blocker when there is none.
 */
#include "notification_status/notification_status.hpp"

#include "notifications/notifications.hpp"

namespace selka::notification_status {

std::string_view blocker_text(NotificationBlocker b) {
  switch (b) {
    case NotificationBlocker::NotInstalled: return "notInstalled";
    case NotificationBlocker::NotRegistered: return "notRegistered";
    case NotificationBlocker::DisabledForApplication: return "disabledForApplication";
    case NotificationBlocker::DisabledForUser: return "disabledForUser";
    case NotificationBlocker::DisabledByPolicy: return "disabledByPolicy";
    case NotificationBlocker::Unknown: return "unknown";
  }
  // Reached only by a value outside the named enumerators.
  return "unknown";
}

NotificationStatus status_for(bool bundled) {
  // Bundled: supported, can show call banners, no blocker, and settings can be opened.
  if (bundled) return {true, true, std::nullopt, true};
  return {true, false, NotificationBlocker::NotInstalled, false};
}

json::Value to_json(const NotificationStatus& s) {
  json::Value out = json::Value::object();
  out["isSupported"] = s.is_supported;
  out["canShowCallBanner"] = s.can_show_call_banner;
  out["blocker"] = s.blocker ? json::Value(std::string(blocker_text(*s.blocker))) : json::Value(nullptr);
  out["canOpenSettings"] = s.can_open_settings;
  return out;
}

std::vector<commands::CommandDescriptor> commands() {
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(commands::make_command("get_notification_status", commands::Mode::Async,
                                        [] { return to_json(status_for(notifications::is_bundled())); }));
  return rows;
}

}  // namespace selka::notification_status
