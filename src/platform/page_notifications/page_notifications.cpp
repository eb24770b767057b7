#include "platform/page_notifications/page_notifications.hpp"

#include <algorithm>
#include <thread>

namespace selka::platform::notifications {

std::string_view permission_name(Permission p) {
  switch (p) {
    case Permission::Granted: return "granted";
    case Permission::Denied: return "denied";
    case Permission::Prompt: return "prompt";
  }
  return "prompt";
}

void ChannelList::create(Channel channel) {
  std::lock_guard lock(m_);
  std::erase_if(channels_, [&](const Channel& c) { return c.id == channel.id; });
  channels_.push_back(std::move(channel));
}

Result<void> ChannelList::remove(std::string_view id) {
  std::lock_guard lock(m_);
  if (std::erase_if(channels_, [&](const Channel& c) { return c.id == id; }) == 0)
    return std::unexpected("no notification channel with the id `" + std::string(id) + "`");
  return {};
}

std::vector<Channel> ChannelList::list() {
  std::lock_guard lock(m_);
  return channels_;
}

Permission SimulatedNotificationCenter::permission() {
  std::lock_guard lock(m_);
  return permission_;
}

// The user is asked only while undecided, as the system asks once.
Permission SimulatedNotificationCenter::request_permission() {
  std::lock_guard lock(m_);
  if (permission_ == Permission::Prompt) permission_ = prompt_answer_;
  return permission_;
}

Result<void> SimulatedNotificationCenter::post(Notification n) {
  std::lock_guard lock(m_);
  if (permission_ != Permission::Granted) return fail("notification permission is not granted");
  // A notification with the id of a shown one replaces it.
  std::erase_if(delivered_, [&](const Notification& d) { return d.id == n.id; });
  history_.push_back(n);
  delivered_.push_back(std::move(n));
  return {};
}

// The simulated system shows every notification at once: none waits.
std::vector<Notification> SimulatedNotificationCenter::pending() { return {}; }

std::vector<Notification> SimulatedNotificationCenter::delivered() {
  std::lock_guard lock(m_);
  return delivered_;
}

void SimulatedNotificationCenter::cancel(const std::vector<std::int32_t>&) {}

void SimulatedNotificationCenter::remove_delivered(const std::vector<std::int32_t>& ids) {
  std::lock_guard lock(m_);
  std::erase_if(delivered_, [&](const Notification& d) { return std::ranges::find(ids, d.id) != ids.end(); });
}

void SimulatedNotificationCenter::set_action_types(std::vector<ActionType> types) {
  std::lock_guard lock(m_);
  action_types_ = std::move(types);
}

Result<void> SimulatedNotificationCenter::create_channel(Channel channel) {
  channels_.create(std::move(channel));
  return {};
}

Result<void> SimulatedNotificationCenter::delete_channel(std::string_view id) { return channels_.remove(id); }

std::vector<Channel> SimulatedNotificationCenter::channels() { return channels_.list(); }

void SimulatedNotificationCenter::on_action(std::function<void(const ActionEvent&)> listener) {
  std::lock_guard lock(m_);
  listener_ = std::move(listener);
}

void SimulatedNotificationCenter::set_prompt_answer(Permission answer) {
  std::lock_guard lock(m_);
  prompt_answer_ = answer;
}

std::vector<Notification> SimulatedNotificationCenter::history() {
  std::lock_guard lock(m_);
  return history_;
}

bool SimulatedNotificationCenter::act(std::int32_t id, std::string action_id, std::optional<std::string> input) {
  std::function<void(const ActionEvent&)> listener;
  ActionEvent event;
  {
    std::lock_guard lock(m_);
    auto it = std::ranges::find(delivered_, id, &Notification::id);
    if (it == delivered_.end()) return false;
    event = ActionEvent{*it, std::move(action_id), std::move(input)};
    listener = listener_;
  }
  if (listener) std::thread([&] { listener(event); }).join();
  return true;
}

}  // namespace selka::platform::notifications
