// The page's notification centre on the user-notification seam. The server's
// answers (a click, an action, a typed reply, a close) arrive on the
// centre's thread and may outlive this object: they reach the shared state
// through a weak reference.
#include <algorithm>
#include <chrono>
#include <string>

#include "platform/page_notifications/page_notifications.hpp"
#include "runtime/sync.hpp"

namespace selka::platform::page_notifications {

namespace un = user_notifications;

namespace {

// A click on the notification itself, as the page names it.
constexpr const char* kTap = "tap";
// The server answers its settings at once or not at all; no longer than the
// program's own settings read waits.
constexpr std::chrono::seconds kSettingsWait{3};

std::string identifier_of(std::int32_t id) { return std::to_string(id); }

un::Category category_of(const ActionType& type) {
  un::Category category{type.id, {}};
  for (const auto& a : type.actions) {
    un::Action action;
    action.identifier = a.id;
    action.title = a.title;
    action.options = (a.destructive ? un::OPTION_DESTRUCTIVE : 0) | (a.foreground ? un::OPTION_FOREGROUND : 0);
    action.text_input = a.input;
    action.button_title = a.title;
    category.actions.push_back(std::move(action));
  }
  return category;
}

std::vector<un::Category> categories_of(const std::vector<ActionType>& types) {
  std::vector<un::Category> out;
  for (const auto& t : types) out.push_back(category_of(t));
  return out;
}

}  // namespace

Permission permission_from(const un::Settings& settings) {
  switch (settings.authorization_status) {
    case 1: return Permission::Denied;
    case 2:
    case 3:
    case 4: return Permission::Granted;
    default: return Permission::Prompt;
  }
}

struct ServerNotificationCenter::Shared {
  std::function<std::shared_ptr<un::Center>()> source;
  std::mutex m;
  std::shared_ptr<un::Center> centre;  // taken on first need
  Permission permission = Permission::Prompt;
  std::vector<Notification> delivered;
  std::vector<ActionType> action_types;
  std::function<void(const ActionEvent&)> listener;

  // The user answered one of the page's notifications: it is no longer shown.
  void answered(const un::Response& r) {
    ActionEvent event;
    std::function<void(const ActionEvent&)> heard;
    {
      std::lock_guard lock(m);
      auto it = std::ranges::find(delivered, r.request.identifier, [](const Notification& n) { return identifier_of(n.id); });
      if (it == delivered.end()) return;
      event = {*it, r.action_identifier == un::DEFAULT_ACTION ? std::string(kTap) : r.action_identifier, r.user_text};
      delivered.erase(it);
      heard = listener;
    }
    if (heard) heard(event);
  }

  void closed(const std::string& identifier) {
    std::lock_guard lock(m);
    std::erase_if(delivered, [&](const Notification& n) { return identifier_of(n.id) == identifier; });
  }
};

namespace {

// The centre, taken from the source once; its handlers and the page's action
// types are set as it is taken. The source may connect to the bus: never
// under the lock.
std::shared_ptr<un::Center> resolve(const std::shared_ptr<ServerNotificationCenter::Shared>& s) {
  {
    std::lock_guard lock(s->m);
    if (s->centre) return s->centre;
  }
  std::shared_ptr<un::Center> taken = s->source ? s->source() : nullptr;
  if (!taken) return nullptr;
  std::lock_guard lock(s->m);
  if (s->centre) return s->centre;
  s->centre = std::move(taken);
  std::weak_ptr<ServerNotificationCenter::Shared> weak = s;
  s->centre->set_response_handler([weak](const un::Response& r, std::function<void()> complete) {
    if (auto shared = weak.lock()) shared->answered(r);
    if (complete) complete();
  });
  s->centre->set_closed_handler([weak](const std::string& identifier) {
    if (auto shared = weak.lock()) shared->closed(identifier);
  });
  s->centre->set_categories(categories_of(s->action_types));
  return s->centre;
}

}  // namespace

ServerNotificationCenter::ServerNotificationCenter(std::function<std::shared_ptr<un::Center>()> source)
    : shared_(std::make_shared<Shared>()) {
  shared_->source = std::move(source);
}

Permission ServerNotificationCenter::permission() {
  std::lock_guard lock(shared_->m);
  return shared_->permission;
}

// No prompt exists: asking reads the server's settings as they stand, so a
// server that starts later is found by the next request.
Permission ServerNotificationCenter::request_permission() {
  auto centre = resolve(shared_);
  Permission answer = Permission::Prompt;
  if (centre) {
    auto [tx, rx] = runtime::oneshot<un::Settings>();
    auto sender = std::make_shared<runtime::OneshotSender<un::Settings>>(std::move(tx));
    centre->get_settings([sender](un::Settings s) { (void)sender->send(s); });
    if (auto settings = runtime::wait_until_clock(rx, std::chrono::duration_cast<runtime::Duration>(kSettingsWait)))
      answer = permission_from(*settings);
  }
  std::lock_guard lock(shared_->m);
  shared_->permission = answer;
  return answer;
}

Result<void> ServerNotificationCenter::post(Notification n) {
  std::lock_guard lock(shared_->m);
  if (shared_->permission != Permission::Granted || !shared_->centre)
    return fail("notification permission is not granted");
  shared_->centre->add(un::Request{identifier_of(n.id), n.title, n.body.value_or(""), n.action_type_id, {}});
  // A notification with the id of a shown one replaces it.
  std::erase_if(shared_->delivered, [&](const Notification& d) { return d.id == n.id; });
  shared_->delivered.push_back(std::move(n));
  return {};
}

// The server shows every notification at once: none waits.
std::vector<Notification> ServerNotificationCenter::pending() { return {}; }

std::vector<Notification> ServerNotificationCenter::delivered() {
  std::lock_guard lock(shared_->m);
  return shared_->delivered;
}

void ServerNotificationCenter::cancel(const std::vector<std::int32_t>&) {}

void ServerNotificationCenter::remove_delivered(const std::vector<std::int32_t>& ids) {
  std::lock_guard lock(shared_->m);
  std::vector<std::string> shown;
  std::erase_if(shared_->delivered, [&](const Notification& d) {
    if (std::ranges::find(ids, d.id) == ids.end()) return false;
    shown.push_back(identifier_of(d.id));
    return true;
  });
  if (shared_->centre && !shown.empty()) shared_->centre->remove_delivered(shown);
}

void ServerNotificationCenter::set_action_types(std::vector<ActionType> types) {
  std::lock_guard lock(shared_->m);
  shared_->action_types = std::move(types);
  if (shared_->centre) shared_->centre->set_categories(categories_of(shared_->action_types));
}

Result<void> ServerNotificationCenter::create_channel(Channel channel) {
  channels_.create(std::move(channel));
  return {};
}

Result<void> ServerNotificationCenter::delete_channel(std::string_view id) { return channels_.remove(id); }

std::vector<Channel> ServerNotificationCenter::channels() { return channels_.list(); }

void ServerNotificationCenter::on_action(std::function<void(const ActionEvent&)> listener) {
  std::lock_guard lock(shared_->m);
  shared_->listener = std::move(listener);
}

}  // namespace selka::platform::page_notifications
