#pragma once

namespace selka::gui_test {

// While one lives, X errors on its connection (a Display*) are expected and
// dropped: the windows a test looks at belong to other clients and may be
// gone by the time it asks about them, and Xlib's own handler would end the
// test program. Errors on other connections go to the handler that was in
// place before (GDK's, or Xlib's). Any thread; a few connections at once.
class ExpectedXErrors {
 public:
  explicit ExpectedXErrors(void* display);
  ~ExpectedXErrors();
  ExpectedXErrors(const ExpectedXErrors&) = delete;
  ExpectedXErrors& operator=(const ExpectedXErrors&) = delete;

 private:
  void* display_;
};

}  // namespace selka::gui_test
