#include "platform/microphone_permission/microphone_permission.hpp"

#include <thread>

namespace selka::platform::microphone_permission {

namespace {

class OpenGate final : public MicrophoneGate {
 public:
  bool audio_available() override { return true; }
  int authorization_status() override { return kAuthorized; }
  void request_access(AccessCallback done) override { done(true); }
};

}  // namespace

std::shared_ptr<MicrophoneGate> make_open_gate() { return std::make_shared<OpenGate>(); }

bool SimulatedMicrophoneGate::audio_available() {
  std::lock_guard lock(m_);
  return audio_available_;
}

int SimulatedMicrophoneGate::authorization_status() {
  std::lock_guard lock(m_);
  return status_;
}

void SimulatedMicrophoneGate::request_access(AccessCallback done) {
  std::unique_lock lock(m_);
  ++shown_;
  // A decided state answers without a prompt, as the system does.
  if (status_ == kAuthorized || status_ == kDenied || status_ == kRestricted) {
    bool granted = status_ == kAuthorized;
    lock.unlock();
    std::thread([done = std::move(done), granted]() mutable { done(granted); }).detach();
    return;
  }
  switch (prompt_) {
    case Prompt::AnswerNow: {
      bool granted = prompt_answer_;
      status_ = granted ? kAuthorized : kDenied;
      lock.unlock();
      std::thread([done = std::move(done), granted]() mutable { done(granted); }).detach();
      return;
    }
    case Prompt::AnswerLater:
      open_.push_back(std::move(done));
      return;
    case Prompt::NeverAnswer:
      never_.push_back(std::move(done));
      return;
    case Prompt::Drop:
      return;  // `done` goes out of scope uncalled
  }
}

void SimulatedMicrophoneGate::set_audio_available(bool available) {
  std::lock_guard lock(m_);
  audio_available_ = available;
}

void SimulatedMicrophoneGate::set_status(int status) {
  std::lock_guard lock(m_);
  status_ = status;
}

void SimulatedMicrophoneGate::set_prompt(Prompt prompt, bool answer) {
  std::lock_guard lock(m_);
  prompt_ = prompt;
  prompt_answer_ = answer;
}

bool SimulatedMicrophoneGate::answer_pending(bool granted) {
  AccessCallback done;
  {
    std::lock_guard lock(m_);
    if (open_.empty()) return false;
    done = std::move(open_.front());
    open_.pop_front();
    status_ = granted ? kAuthorized : kDenied;
  }
  std::thread([done = std::move(done), granted]() mutable { done(granted); }).join();
  return true;
}

int SimulatedMicrophoneGate::open_prompts() {
  std::lock_guard lock(m_);
  return static_cast<int>(open_.size() + never_.size());
}

int SimulatedMicrophoneGate::prompts_shown() {
  std::lock_guard lock(m_);
  return shown_;
}

}  // namespace selka::platform::microphone_permission
