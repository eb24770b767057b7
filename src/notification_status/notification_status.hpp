// Whether call banners can be shown at all, answered from the install
// alone (the user's own settings come from the settings command).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "json/value.hpp"

namespace selka::notification_status {

enum class NotificationBlocker {
  NotInstalled,
  NotRegistered,
  DisabledForApplication,
  DisabledForUser,
  DisabledByPolicy,
  Unknown,
};
std::string_view blocker_text(NotificationBlocker b);

struct NotificationStatus {
  bool is_supported = true;
  bool can_show_call_banner = false;
  std::optional<NotificationBlocker> blocker;
  bool can_open_settings = false;
};

NotificationStatus status_for(bool bundled);
// Keys isSupported, canShowCallBanner, blocker, canOpenSettings.
json::Value to_json(const NotificationStatus& s);

std::vector<commands::CommandDescriptor> commands();

}  // namespace selka::notification_status
