/*
 * Keeps the simulated handler choices in a map under one mutex. set_default_handler records every
 * write before it checks refusals, so refused writes still appear in writes(). A refused scheme
 * keeps the handler it had. choose and refuse alter the system side without being recorded.
 */
#include "platform/default_apps/default_apps.hpp"

namespace selka::platform::default_apps {

std::optional<std::string> SimulatedDefaultApps::default_handler(const std::string& scheme) {
  std::lock_guard lock(m_);
  auto it = handlers_.find(scheme);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

int SimulatedDefaultApps::set_default_handler(const std::string& scheme, const std::string& desktop_id) {
  std::lock_guard lock(m_);
  writes_.push_back(scheme + " " + desktop_id);
  // A stored refusal is never 0, because refuse erases the entry instead of storing 0, so a
  // refusal never reads as success.
  if (auto it = refusals_.find(scheme); it != refusals_.end()) return it->second;
  handlers_[scheme] = desktop_id;
  return 0;
}

void SimulatedDefaultApps::choose(const std::string& scheme, std::optional<std::string> desktop_id) {
  std::lock_guard lock(m_);
  if (desktop_id) handlers_[scheme] = std::move(*desktop_id);
  else handlers_.erase(scheme);
}

void SimulatedDefaultApps::refuse(const std::string& scheme, std::optional<int> status) {
  std::lock_guard lock(m_);
  // A status of none or 0 clears the refusal, and later writes for the scheme are accepted.
  if (status && *status != 0) refusals_[scheme] = *status;
  else refusals_.erase(scheme);
}

std::vector<std::string> SimulatedDefaultApps::writes() {
  std::lock_guard lock(m_);
  return writes_;
}

}  // namespace selka::platform::default_apps
