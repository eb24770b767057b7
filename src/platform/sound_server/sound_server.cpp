/*
 * Answers queries from whatever the harness last set, all under one mutex. capture_streams counts
 * itself in waiting_ and blocks while held; hold(false) wakes it. A status from fail_with makes
 * both queries fail until it is cleared with nullopt. It is checked after the hold, so a released
 * call sees the latest setting.
 */
#include "platform/sound_server/sound_server.hpp"

namespace selka::platform::sound_server {

std::expected<std::vector<CaptureStream>, QueryError> SimulatedSoundServer::capture_streams() {
  std::unique_lock lock(m_);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_; });
  --waiting_;
  if (failure_) return std::unexpected(QueryError{*failure_});
  return streams_;
}

std::expected<Inputs, QueryError> SimulatedSoundServer::inputs() {
  std::lock_guard lock(m_);
  if (failure_) return std::unexpected(QueryError{*failure_});
  return inputs_;
}

void SimulatedSoundServer::set_streams(std::vector<CaptureStream> streams) {
  std::lock_guard lock(m_);
  streams_ = std::move(streams);
}

void SimulatedSoundServer::set_inputs(Inputs inputs) {
  std::lock_guard lock(m_);
  inputs_ = std::move(inputs);
}

void SimulatedSoundServer::fail_with(std::optional<int> status) {
  std::lock_guard lock(m_);
  failure_ = status;
}

void SimulatedSoundServer::hold(bool held) {
  std::lock_guard lock(m_);
  held_ = held;
  cv_.notify_all();
}

int SimulatedSoundServer::waiting() {
  std::lock_guard lock(m_);
  return waiting_;
}

}  // namespace selka::platform::sound_server
