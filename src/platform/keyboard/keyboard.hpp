// Synthesised keystrokes into other applications, and whether the system
// lets the program make them. On X11 the XTest extension serves (trusted);
// under Wayland no client may type into another (not trusted). The
// simulator records what was posted, for tests and the harness.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "platform/simulator.hpp"

namespace selka::platform::keyboard {

// The keys the selection copy presses: the shortcut's modifier and the key
// in the C position of the keyboard, whatever letter the layout puts there.
enum class Key { Control, C };

// A connection through which key events are posted.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // False when the event could not be made; nothing was posted then.
  virtual bool post(Key key, bool down) = 0;
};

class KeyboardSystem {
 public:
  virtual ~KeyboardSystem() = default;
  // Whether the program may post key events into other applications.
  virtual bool is_trusted() = 0;
  // Whether a modifier of a shortcut is held now: Shift, Control, Alt,
  // Super/Meta/Hyper or AltGr. Caps Lock and Num Lock do not count.
  virtual bool shortcut_modifiers_held() = 0;
  // A fresh source; none when no connection could be made.
  virtual std::unique_ptr<KeySource> open_source() = 0;
};

// The display server of this session: X11 through XTest, nothing under
// Wayland or without a display.
std::shared_ptr<KeyboardSystem> make_desktop_keyboard();

struct PostedKey {
  Key key;
  bool down;
};

class SimulatedKeyboard final : public KeyboardSystem, public Simulator {
 public:
  bool is_trusted() override;
  bool shortcut_modifiers_held() override;
  std::unique_ptr<KeySource> open_source() override;

  // ---- the system side ----
  void set_trusted(bool trusted);
  void set_modifiers_held(bool held);
  // A source cannot be opened.
  void fail_source(bool fail);
  // The n-th event posted from now on (0: the next) cannot be made.
  void fail_event(int n);
  std::vector<PostedKey> posted();
  // Each posted event as "control down", "c up", ...
  static std::string describe(const PostedKey& key);

 private:
  class Source;
  std::mutex m_;
  bool trusted_ = true;
  bool modifiers_held_ = false;
  bool fail_source_ = false;
  int fail_event_ = -1;
  std::vector<PostedKey> posted_;
};

}  // namespace selka::platform::keyboard
