// The page's notifications: the notification centre as the page's service
// sees it, served by the desktop's notification server through the
// user-notification seam. Tests and the harness play the server with that
// seam's simulator.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_notifications/user_notifications.hpp"
#include "util/result.hpp"

namespace selka::platform::page_notifications {

// Whether the application may show notifications: Prompt until the user
// has been asked.
enum class Permission { Granted, Denied, Prompt };
std::string_view permission_name(Permission p);  // "granted", "denied", "prompt"

struct Notification {
  std::int32_t id = 0;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> channel_id;
  std::optional<std::string> group;
  std::optional<std::string> action_type_id;
  bool silent = false;
  std::optional<std::string> extra_json;  // the page's extra data, as JSON text
};

struct Action {
  std::string id;
  std::string title;
  bool foreground = false;
  bool destructive = false;
  bool input = false;
};

struct ActionType {
  std::string id;
  std::vector<Action> actions;
};

struct Channel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::int32_t importance = 3;  // 0 (none) to 4 (high)
};

// The user acted on a notification: clicked it (action "tap") or one of its
// actions, with the text typed for an input action.
struct ActionEvent {
  Notification notification;
  std::string action_id;
  std::optional<std::string> input;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  virtual Permission permission() = 0;
  // Asks the user while undecided; may wait for the answer (not on the main
  // thread). Answers the permission after asking.
  virtual Permission request_permission() = 0;
  // Shows the notification at once. Refused without permission.
  virtual Result<void> post(Notification n) = 0;
  // Posted but not shown yet, and shown and still in the notification list.
  virtual std::vector<Notification> pending() = 0;
  virtual std::vector<Notification> delivered() = 0;
  virtual void cancel(const std::vector<std::int32_t>& ids) = 0;
  virtual void remove_delivered(const std::vector<std::int32_t>& ids) = 0;
  virtual void set_action_types(std::vector<ActionType> types) = 0;
  virtual Result<void> create_channel(Channel channel) = 0;
  virtual Result<void> delete_channel(std::string_view id) = 0;
  virtual std::vector<Channel> channels() = 0;
  // The listener for the user's actions; called on a thread of the centre's
  // own, never on the caller's. One listener; a new one replaces it.
  virtual void on_action(std::function<void(const ActionEvent&)> listener) = 0;
};

// The page's channels: kept by the program, as no desktop has them.
class ChannelList {
 public:
  // A channel with the id of a kept one replaces it.
  void create(Channel channel);
  Result<void> remove(std::string_view id);
  std::vector<Channel> list();

 private:
  std::mutex m_;
  std::vector<Channel> channels_;
};

// The page's notifications on the desktop's notification server, through the
// user-notification seam the program's own call and chat notifications use:
// a notification is a request with its id as the identifier, the title as
// summary and its action type as the category, so the same id replaces it
// and a removal closes it. The server shows everything at once and has no
// prompt: the permission is the server's settings as the last request read
// them (a server: granted; none: still prompt), and nothing is refused
// before the page has asked. The list of shown notifications is the
// program's: what the page showed, less what it removed and what the user
// answered, dismissed or the server closed.
class ServerNotificationCenter final : public NotificationCenter {
 public:
  // The centre is taken from `source` when first needed (asking for the
  // permission), never on the caller's main thread before that.
  explicit ServerNotificationCenter(std::function<std::shared_ptr<user_notifications::Center>()> source);
  Permission permission() override;
  Permission request_permission() override;
  Result<void> post(Notification n) override;
  std::vector<Notification> pending() override;
  std::vector<Notification> delivered() override;
  void cancel(const std::vector<std::int32_t>& ids) override;
  void remove_delivered(const std::vector<std::int32_t>& ids) override;
  void set_action_types(std::vector<ActionType> types) override;
  Result<void> create_channel(Channel channel) override;
  Result<void> delete_channel(std::string_view id) override;
  std::vector<Channel> channels() override;
  void on_action(std::function<void(const ActionEvent&)> listener) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  ChannelList channels_;
};

// The server's settings as the page's permission.
Permission permission_from(const user_notifications::Settings& settings);

}  // namespace selka::platform::page_notifications
