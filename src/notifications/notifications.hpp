// Call, missed-call, chat and test notifications on the desktop's
// notification centre, the action categories with the page's titles, the
// user's answers turned into page events, and the notification settings.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "json/record.hpp"
#include "platform/user_notifications/user_notifications.hpp"
#include "runtime/sync.hpp"
#include "shell/shell.hpp"

namespace selka::notifications {

struct NotificationActionTitles {
  std::string accept = "Accept";
  std::string decline = "Decline";
  std::string call_back = "Call back";
  std::string open_history = "Open history";
  std::string reply = "Reply";
  std::string reply_placeholder = "Message";
  std::string mark_as_read = "Mark as read";
};

struct IncomingCallNotificationPayload {
  std::string session_id;
  std::optional<std::string> call_name;
  std::optional<std::string> call_number;
};

// Members in the page's order, which is also the order of the array form.
struct MissedCallNotificationPayload {
  std::optional<std::string> number;
  std::optional<std::string> caller_name;
  std::optional<std::string> cdr_id;
  std::string body;
};

struct ChatMessageNotificationPayload {
  std::string peer_extension_id;
  std::string sender_name;
  std::string body;
};

struct MacNotificationSettings {
  bool is_bundled = false;
  std::string authorization = "notDetermined";
  std::string alert_style = "none";
};

// Keys sorted: alertStyle, authorization, isBundled.
json::Value to_json(const MacNotificationSettings& s);
std::string authorization_text(int status);
std::string alert_style_text(int style);

// Empty until the page sets titles; a poisoned lock means the defaults.
extern runtime::Poisonable<std::optional<NotificationActionTitles>> TITLES;

// Whether the program runs installed; tests may put their own rule in.
bool is_bundled();
void set_bundle_test(std::function<bool()> test);

// Start-up (main thread): keeps the handle; installed, takes the centre's
// answers, registers the categories and asks to show alerts.
void init(const shell::ShellHandle& app);
void register_categories();
std::vector<platform::user_notifications::Category> categories_for(const NotificationActionTitles& titles);

// The user's answer to a notification; complete is called exactly once.
void did_receive_notification_response(const platform::user_notifications::Response& response,
                                       const std::function<void()>& complete);

// Main thread posting; each answers whether the request was handed over.
bool show_incoming_call(const shell::ShellHandle& app, IncomingCallNotificationPayload payload);
bool show_missed_call(const shell::ShellHandle& app, MissedCallNotificationPayload payload);
bool show_chat_message(const shell::ShellHandle& app, ChatMessageNotificationPayload payload);
bool show_test(const shell::ShellHandle& app, std::string title, std::string body);

platform::user_notifications::Request incoming_call_request(const IncomingCallNotificationPayload& p);
platform::user_notifications::Request missed_call_request(const MissedCallNotificationPayload& p);
platform::user_notifications::Request chat_message_request(const ChatMessageNotificationPayload& p);

// Main thread: closes the delivered notification with that identifier.
void remove_delivered(const shell::ShellHandle& app, const std::string& identifier);

// Blocks at most SETTINGS_WAIT (never on the main thread).
MacNotificationSettings read_settings();
MacNotificationSettings request_permission();

inline constexpr std::chrono::seconds SETTINGS_WAIT{3};
inline constexpr std::chrono::seconds PERMISSION_WAIT{120};

std::vector<commands::CommandDescriptor> commands();

}  // namespace selka::notifications

namespace selka::json {
template <>
struct RecordSpec<notifications::NotificationActionTitles> {
  static constexpr std::string_view name = "NotificationActionTitles";
  static const std::vector<Field<notifications::NotificationActionTitles>>& fields();
};
template <>
struct RecordSpec<notifications::IncomingCallNotificationPayload> {
  static constexpr std::string_view name = "IncomingCallNotificationPayload";
  static const std::vector<Field<notifications::IncomingCallNotificationPayload>>& fields();
};
template <>
struct RecordSpec<notifications::MissedCallNotificationPayload> {
  static constexpr std::string_view name = "MissedCallNotificationPayload";
  static const std::vector<Field<notifications::MissedCallNotificationPayload>>& fields();
};
template <>
struct RecordSpec<notifications::ChatMessageNotificationPayload> {
  static constexpr std::string_view name = "ChatMessageNotificationPayload";
  static const std::vector<Field<notifications::ChatMessageNotificationPayload>>& fields();
};
}  // namespace selka::json
