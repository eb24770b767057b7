#include "x11_errors.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include <X11/Xlib.h>

namespace selka::gui_test {

namespace {

// The handler reads the slots without a lock: Xlib calls it with its own
// locks held, and another thread may be taking or giving back a slot.
std::array<std::atomic<Display*>, 8> expected{};
std::mutex installing;
int holders = 0;
XErrorHandler handler_before = nullptr;

int drop_expected(Display* d, XErrorEvent* e) {
  for (const auto& slot : expected)
    if (slot.load() == d) return 0;
  return handler_before ? handler_before(d, e) : 0;
}

}  // namespace

ExpectedXErrors::ExpectedXErrors(void* display) : display_(display) {
  if (!display_) return;
  std::lock_guard lock(installing);
  for (auto& slot : expected) {
    Display* none = nullptr;
    if (slot.compare_exchange_strong(none, static_cast<Display*>(display_))) break;
  }
  if (holders++ == 0) handler_before = XSetErrorHandler(drop_expected);
}

ExpectedXErrors::~ExpectedXErrors() {
  if (!display_) return;
  // Errors of requests already sent arrive with the next round trip.
  XSync(static_cast<Display*>(display_), False);
  std::lock_guard lock(installing);
  for (auto& slot : expected) {
    Display* mine = static_cast<Display*>(display_);
    if (slot.compare_exchange_strong(mine, nullptr)) break;
  }
  // Back to the handler before ours, unless someone has put theirs in since.
  if (--holders == 0)
    if (XErrorHandler current = XSetErrorHandler(handler_before); current != drop_expected) XSetErrorHandler(current);
}

}  // namespace selka::gui_test
