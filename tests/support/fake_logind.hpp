// logind as far as the program sees it, on a private system bus: the name
// org.freedesktop.login1, the Manager's Inhibit and its PrepareForSleep
// signal. Inhibit answers the write end of a pipe and keeps the read end,
// which sees end-of-file once every holder has closed its copy.
#pragma once

#include <mutex>
#include <string>

#include "glib/bus_thread.hpp"

namespace selka::testing {

class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Whether it serves and owns the name.
  bool owned() const { return owned_; }
  // Announces that the system goes to sleep (true) or woke (false).
  void prepare_for_sleep(bool start);
  // The last Inhibit as "Inhibit what who why mode".
  std::string request() const;
  // Whether a lock was handed out and every copy of it is closed now.
  bool released() const;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  bool serve(GDBusConnection* bus);

  mutable std::mutex m_;
  std::string request_;
  int read_end_ = -1;
  bool owned_ = false;
  // Last: it stops before the members its calls use go.
  glib::BusThread thread_;
};

}  // namespace selka::testing
