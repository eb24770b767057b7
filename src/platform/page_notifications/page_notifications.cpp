#include "platform/page_notifications/page_notifications.hpp"

#include <algorithm>

namespace selka::platform::page_notifications {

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

}  // namespace selka::platform::page_notifications
