// Copying the selection on a real X server (xvfb-run): the program posts
// Ctrl+C through XTest into another X client, whose selected text then
// lands on the clipboard; with Shift held past the wait nothing is sent.
#include <gtest/gtest.h>

// The program's headers come before Xlib, whose macros (Status, None)
// would rewrite their names.
#include "platform/facilities.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "system_settings/system_settings.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/patience.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Waits for the probe and the clipboard are for real events; the limit only
// keeps a broken build from hanging.
using selka::testing::kPatience;

// The probe application with its standard output read line by line.
class Probe {
 public:
  explicit Probe(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string path = SELKA_SELECTION_PROBE;
    std::vector<char*> argv = {path.data(), const_cast<char*>(text.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The next line, or none within the limit.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Every line that comes within the limit.
  std::vector<std::string> lines(std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    while (auto l = line(limit)) out.push_back(*l);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The clipboard's text as a third client reads it, or none.
std::optional<std::string> clipboard_text(Display* d) {
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  if (XGetSelectionOwner(d, clipboard) == 0) return std::nullopt;
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom property = XInternAtom(d, "SELKA_CLIPBOARD_READ", False);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
  XFlush(d);
  std::optional<std::string> out;
  (void)selka::testing::eventually(
      [&] {
        XEvent ev;
        if (!XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) return false;
        if (ev.xselection.property != 0) {
          Atom type;
          int format;
          unsigned long items, after;
          unsigned char* data = nullptr;
          if (XGetWindowProperty(d, w, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &items, &after,
                                 &data) == Success &&
              data) {
            out = std::string(reinterpret_cast<char*>(data), items);
            XFree(data);
          }
        }
        return true;
      });
  XDestroyWindow(d, w);
  XFlush(d);
  return out;
}

class SelectionCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // The desktop's own keyboard; nothing else here reads a facility.
    auto record = selka::platform::simulated_facilities().record;
    record.keyboard = selka::platform::keyboard::make_desktop_keyboard();
    facilities_.emplace(std::move(record));
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
  }
  Display* display = nullptr;
  std::optional<selka::platform::FacilitiesScope> facilities_;
};

TEST_F(SelectionCopy, TrustedUnderX11AndNotUnderWayland) {
  EXPECT_TRUE(selka::system_settings::accessibility_permission_status());
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(selka::system_settings::accessibility_permission_status());
  auto refused = selka::system_settings::copy_selection_to_clipboard();
  EXPECT_FALSE(refused.has_value());
  ::unsetenv("WAYLAND_DISPLAY");
}

TEST_F(SelectionCopy, ShiftHeldPastTheWaitSendsNoKey) {
  Probe probe("not to be copied");
  ASSERT_EQ(probe.line(kPatience), "ready");
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XSync(display, False);
  auto r = selka::system_settings::copy_selection_to_clipboard();
  XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XSync(display, False);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Timed out waiting for shortcut modifiers to be released");
  // The probe saw the user's Shift and nothing of the program's (the
  // Shift may arrive late on a busy machine: it is awaited, the silence
  // after it is not).
  EXPECT_EQ(probe.line(kPatience), "key Shift_L");
  EXPECT_EQ(probe.lines(500ms), std::vector<std::string>{});
  EXPECT_EQ(clipboard_text(display), std::nullopt);
}

TEST_F(SelectionCopy, TheOtherClientsSelectionLandsOnTheClipboard) {
  const std::string text = "selka copies this selection";
  Probe probe(text);
  ASSERT_EQ(probe.line(kPatience), "ready");
  auto r = selka::system_settings::copy_selection_to_clipboard();
  ASSERT_TRUE(r.has_value()) << r.error();
  // The copy does not wait for the application: read until it has copied.
  std::optional<std::string> copied;
  (void)selka::testing::eventually(
      [&] {
        copied = clipboard_text(display);
        return copied == text;
      },
      kPatience, selka::testing::kRoundTripPace);
  EXPECT_EQ(copied, text);
  EXPECT_EQ(probe.line(kPatience), "key Control_L");
  EXPECT_EQ(probe.line(kPatience), "key c");
  EXPECT_EQ(probe.lines(300ms), std::vector<std::string>{});
}

}  // namespace
