/*
 * A simulated keyboard: the interface calls and the system-side setters share one mutex-guarded
 * set of flags, and every source opened from it records posts into the same list, read back by
 * posted().
 */
#include "platform/keyboard/keyboard.hpp"

namespace selka::platform::keyboard {

class SimulatedKeyboard::Source final : public KeySource {
 public:
  // Holds a reference, so a source must not outlive its SimulatedKeyboard.
  explicit Source(SimulatedKeyboard& kb) : kb_(kb) {}
  bool post(Key key, bool down) override {
    std::lock_guard lock(kb_.m_);
    // fail_event_ counts down with each recorded post. At 0 the post fails and the countdown
    // switches off at -1. After fail_event(2), two posts succeed, the third fails and later ones
    // succeed.
    if (kb_.fail_event_ == 0) {
      kb_.fail_event_ = -1;
      return false;
    }
    if (kb_.fail_event_ > 0) --kb_.fail_event_;
    kb_.posted_.push_back({key, down});
    return true;
  }

 private:
  SimulatedKeyboard& kb_;
};

bool SimulatedKeyboard::is_trusted() {
  std::lock_guard lock(m_);
  return trusted_;
}

bool SimulatedKeyboard::shortcut_modifiers_held() {
  std::lock_guard lock(m_);
  return modifiers_held_;
}

std::unique_ptr<KeySource> SimulatedKeyboard::open_source() {
  std::lock_guard lock(m_);
  if (fail_source_) return nullptr;
  return std::make_unique<Source>(*this);
}

void SimulatedKeyboard::set_trusted(bool trusted) {
  std::lock_guard lock(m_);
  trusted_ = trusted;
}

void SimulatedKeyboard::set_modifiers_held(bool held) {
  std::lock_guard lock(m_);
  modifiers_held_ = held;
}

void SimulatedKeyboard::fail_source(bool fail) {
  std::lock_guard lock(m_);
  fail_source_ = fail;
}

void SimulatedKeyboard::fail_event(int n) {
  std::lock_guard lock(m_);
  fail_event_ = n;
}

std::vector<PostedKey> SimulatedKeyboard::posted() {
  std::lock_guard lock(m_);
  return posted_;
}

std::string SimulatedKeyboard::describe(const PostedKey& key) {
  // Any key other than Control is written as "c".
  return std::string(key.key == Key::Control ? "control" : "c") + (key.down ? " down" : " up");
}

}  // namespace selka::platform::keyboard
