// The system's gate on recording from the microphone. Unsandboxed Linux has
// none: the real gate always answers "authorized". The simulator plays every
// state and every way a prompt can end.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/simulator.hpp"

namespace selka::platform::microphone_permission {

// The authorization states, numbered as the capture framework numbers them;
// any other number may come from a system and counts as undecided.
inline constexpr int kNotDetermined = 0;
inline constexpr int kRestricted = 1;
inline constexpr int kDenied = 2;
inline constexpr int kAuthorized = 3;

// Called once with the user's answer, on whatever thread the system picks;
// dropping it uncalled means that no answer will come.
using AccessCallback = std::move_only_function<void(bool granted)>;

class MicrophoneGate {
 public:
  virtual ~MicrophoneGate() = default;
  // False where the system has no audio capture type at all.
  virtual bool audio_available() = 0;
  virtual int authorization_status() = 0;
  // Asks the user when undecided. Called on the main thread.
  virtual void request_access(AccessCallback done) = 0;
};

// No gate: recording is authorized, and a request answers true at once.
std::shared_ptr<MicrophoneGate> make_open_gate();

class SimulatedMicrophoneGate final : public MicrophoneGate, public Simulator {
 public:
  enum class Prompt {
    AnswerNow,    // the prompt answers at once with prompt_answer
    AnswerLater,  // the prompt waits for answer_pending()
    NeverAnswer,  // the prompt stays open for ever
    Drop,         // the system drops the completion without calling it
  };

  bool audio_available() override;
  int authorization_status() override;
  void request_access(AccessCallback done) override;

  // ---- the system side ----
  void set_audio_available(bool available);
  void set_status(int status);
  void set_prompt(Prompt prompt, bool answer = true);
  // Answers the oldest open prompt on a thread of its own; false when none is open.
  bool answer_pending(bool granted);
  int open_prompts();
  int prompts_shown();

 private:
  std::mutex m_;
  bool audio_available_ = true;
  int status_ = kNotDetermined;
  Prompt prompt_ = Prompt::AnswerNow;
  bool prompt_answer_ = true;
  std::deque<AccessCallback> open_;
  std::deque<AccessCallback> never_;  // kept so that they are never dropped
  int shown_ = 0;
};

}  // namespace selka::platform::microphone_permission
