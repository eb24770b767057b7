/*
 * Opens one of three system settings panes by number, reports whether key synthesis is allowed,
 * and copies the front application's selection by posting Ctrl+C. The copy checks permission,
 * takes a process-wide lock, and waits for the user's shortcut modifiers to be released. It then
 * opens a key source and posts four key events through a Synthesizer, which releases Control if it
 * is left down. commands() exposes these as registry entries, with the copy run on the blocking
 * pool.
 */
#include "system_settings/system_settings.hpp"

#include <mutex>

#include "platform/facilities.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/settings_panes/settings_panes.hpp"
#include "runtime/runtime.hpp"

namespace selka::system_settings {

namespace kb = platform::keyboard;
namespace panes = platform::settings_panes;

namespace {

constexpr std::string_view NOT_TRUSTED =
    "Accessibility permission required. Enable Selka in an X11 session (XTest) \u2192 Accessibility.";
constexpr std::string_view MODIFIERS_HELD = "Timed out waiting for shortcut modifiers to be released";
constexpr std::string_view NO_SOURCE = "no connection could be established: (failed creating event source)";
constexpr std::string_view PRESS_FAILED = "simulating input failed: (failed creating event to press the key)";
constexpr std::string_view RELEASE_FAILED = "simulating input failed: (failed creating event to release the key)";

// Posts keys with a pause before each; a modifier it pressed and has not
// released yet is released when the synthesizer goes, so a failure midway
// never leaves Control down.
class Synthesizer {
 public:
  explicit Synthesizer(std::unique_ptr<kb::KeySource> source) : source_(std::move(source)) {}
  // Releases Control only when the last successful post of it was a press; the result is dropped
  // because a destructor has no way to report it.
  ~Synthesizer() {
    if (control_down_) (void)source_->post(kb::Key::Control, false);
  }
  Status press(kb::Key key) { return post(key, true); }
  Status release(kb::Key key) { return post(key, false); }

 private:
  Status post(kb::Key key, bool down) {
    // The pause comes before every post, including the first, so a full copy spends four KEY_PAUSE
    // waits (80 ms) posting.
    runtime::clock().sleep_for(KEY_PAUSE);
    if (!source_->post(key, down)) return fail(down ? PRESS_FAILED : RELEASE_FAILED);
    // Updated only after a successful post, so a failed release of Control leaves the flag set and
    // the destructor tries again.
    if (key == kb::Key::Control) control_down_ = down;
    return {};
  }
  std::unique_ptr<kb::KeySource> source_;
  bool control_down_ = false;
};

// One copy at a time: two sequences posted together would interleave into
// a plain "c" typed into the user's document.
std::mutex& copy_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// The numbers match the order used in commands(); any other value, such as 3, fails with "unknown
// settings pane 3".
Status open(std::uint8_t pane) {
  switch (pane) {
    case 0: return panes::open(panes::Pane::Notifications);
    case 1: return panes::open(panes::Pane::Microphone);
    case 2: return panes::open(panes::Pane::Accessibility);
    default: return fail("unknown settings pane " + std::to_string(pane));
  }
}

bool accessibility_permission_status() { return platform::facilities()->keyboard->is_trusted(); }

Status copy_selection_to_clipboard() {
  auto keyboard = platform::facilities()->keyboard;
  if (!keyboard->is_trusted()) return fail(NOT_TRUSTED);
  // Held through the modifier wait and all four posts, so a second copy can wait behind this one
  // for up to about two seconds.
  std::lock_guard serial(copy_mutex());
  runtime::Clock& clock = runtime::clock();
  const runtime::TimePoint started = clock.now();
  while (keyboard->shortcut_modifiers_held()) {
    // Elapsed time is measured from a single start point, so a 2000 ms wait with a 20 ms poll
    // gives about 100 checks before failing.
    if (clock.now() - started >= MODIFIER_WAIT) return fail(MODIFIERS_HELD);
    clock.sleep_for(MODIFIER_POLL);
  }
  auto source = keyboard->open_source();
  if (!source) return fail(NO_SOURCE);
  // From here on, any early return destroys synth, which lets go of Control if it was pressed.
  Synthesizer synth(std::move(source));
  if (auto r = synth.press(kb::Key::Control); !r) return r;
  if (auto r = synth.press(kb::Key::C); !r) return r;
  if (auto r = synth.release(kb::Key::C); !r) return r;
  // The result of releasing Control is the result of the whole copy.
  return synth.release(kb::Key::Control);
}

std::vector<commands::CommandDescriptor> commands() {
  using commands::make_command;
  using commands::Mode;
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(make_command("open_notification_settings", Mode::Async, [] { return open(0); }));
  rows.push_back(make_command("open_microphone_settings", Mode::Async, [] { return open(1); }));
  rows.push_back(make_command("open_accessibility_settings", Mode::Async, [] { return open(2); }));
  rows.push_back(make_command("accessibility_permission_status", Mode::Sync, accessibility_permission_status));
  // Waits for the modifiers and between keys: on the blocking pool.
  rows.push_back(make_command("copy_selection_to_clipboard", Mode::Blocking, copy_selection_to_clipboard));
  return rows;
}

}  // namespace selka::system_settings
