// The call activity: one idle inhibition held across repeated starts, the
// call popups retired and the stealth capture ended only when it ends, and
// logind's inhibitor lock taken and let go on a private system bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/facilities.hpp"
#include "call_activity/call_activity.hpp"
#include "glib/private_bus.hpp"
#include "support/bus_name.hpp"
#include "support/private_services.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "windows/call_session.hpp"
#include "windows/main_window.hpp"

namespace selka::call_activity {
namespace {

using selka::testing::RunningApp;

struct Counts {
  std::atomic<int> taken{0}, released{0};
  std::string reason;
};

class Counted final : public platform::idle::Inhibition {
 public:
  explicit Counted(Counts& c) : c_(c) {}
  ~Counted() override { ++c_.released; }

 private:
  Counts& c_;
};

class CountingInhibitor final : public platform::idle::Inhibitor {
 public:
  explicit CountingInhibitor(Counts& c) : c_(c) {}
  std::unique_ptr<platform::idle::Inhibition> inhibit(const std::string& reason) override {
    ++c_.taken;
    c_.reason = reason;
    return std::make_unique<Counted>(c_);
  }

 private:
  Counts& c_;
};

class CallActivity : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    facilities_.emplace(platform::FacilitiesScope::altered(
        [this](platform::Facilities& f) { f.idle_inhibitor = std::make_shared<CountingInhibitor>(counts_); }));
    app_ = std::make_unique<RunningApp>(std::vector<std::string>{"selka"});
    ASSERT_TRUE(app_->ready());
  }
  void TearDown() override {
    app_.reset();
    ACTIVITY_TOKEN.reset();
    facilities_.reset();
    windows::IS_STEALTH_CAPTURE_ACTIVE = false;
    TempHome::TearDown();
  }
  std::string call(std::string command, std::string args) {
    auto out = app_->call(std::move(command), std::move(args));
    return (out.ok ? "ok " : "err ") + out.payload_json;
  }
  static std::size_t sessions() { return windows::ACTIVE_CALL_SESSIONS.lock()->entries().size(); }

  Counts counts_;
  std::optional<platform::FacilitiesScope> facilities_;
  std::unique_ptr<RunningApp> app_;
};

TEST_F(CallActivity, OneInhibitionAcrossStartsAndTheCallWindowsRetiredOnlyAtTheEnd) {
  ASSERT_EQ(call("show_call_window", R"({"payload":{"sessionId":"c1","kind":"incoming"}})"), "ok null");
  ASSERT_EQ(sessions(), 1u);
  windows::IS_STEALTH_CAPTURE_ACTIVE = true;
  EXPECT_EQ(call("set_call_activity", R"({"active":true})"), "ok null");
  EXPECT_EQ(call("set_call_activity", R"({"active":true})"), "ok null");
  EXPECT_EQ(counts_.taken, 1);
  EXPECT_EQ(counts_.released, 0);
  EXPECT_EQ(counts_.reason, "Active call in progress");
  EXPECT_EQ(sessions(), 1u);
  EXPECT_TRUE(windows::IS_STEALTH_CAPTURE_ACTIVE);

  EXPECT_EQ(call("set_call_activity", R"({"active":false})"), "ok null");
  EXPECT_EQ(counts_.released, 1);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_FALSE(windows::IS_STEALTH_CAPTURE_ACTIVE);
  // Ending again has nothing to let go of.
  EXPECT_EQ(call("set_call_activity", R"({"active":false})"), "ok null");
  EXPECT_EQ(counts_.released, 1);
}

TEST_F(CallActivity, NeedsABooleanAndIsMainsOnly) {
  EXPECT_TRUE(call("set_call_activity", R"({"active":"yes"})").starts_with("err "));
  EXPECT_TRUE(call("set_call_activity", "{}").starts_with("err "));
  EXPECT_FALSE(app_->call_from("call-popup", "set_call_activity", R"({"active":true})").ok);
  EXPECT_EQ(counts_.taken, 0);
}

// logind's Manager as far as the inhibitor sees it: Inhibit answers the
// write end of a pipe and keeps the read end, which sees end-of-file once
// every holder has closed its copy.
class FakeLogind {
 public:
  explicit FakeLogind(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { serve(); });
    while (!ready_) std::this_thread::yield();
  }
  ~FakeLogind() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (read_end_ >= 0) ::close(read_end_);
  }
  bool owned() const { return owned_; }
  std::string request() const {
    std::lock_guard l(m_);
    return request_;
  }
  // Whether a lock was handed out and every copy of it is closed now.
  bool released() const {
    if (read_end_ < 0) return false;
    char c;
    return ::read(read_end_, &c, 1) == 0;
  }
  bool handed_out() const { return read_end_ >= 0; }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer raw) {
    auto* self = static_cast<FakeLogind*>(raw);
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    std::lock_guard l(self->m_);
    self->request_ = std::string(method) + " " + what + " " + who + " " + why + " " + mode;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return g_dbus_method_invocation_return_dbus_error(inv, "x.Fail", "pipe");
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    self->read_end_ = fds[0];
    GUnixFDList* list = g_unix_fd_list_new();
    g_unix_fd_list_append(list, fds[1], nullptr);
    ::close(fds[1]);
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = glib::open_private_bus(G_BUS_TYPE_SYSTEM, address_.c_str());
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(node);
      owned_ = selka::testing::request_bus_name(bus, "org.freedesktop.login1");
    }
    ready_ = true;
    g_main_loop_run(loop_);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> ready_{false};
  bool owned_ = false;
  mutable std::mutex m_;
  std::string request_;
  std::atomic<int> read_end_{-1};
};

TEST(LogindInhibitor, TakesTheIdleLockAndClosingLetsItGo) {
  testing::PrivateBus bus;
  if (bus.skip_reason()) GTEST_SKIP() << *bus.skip_reason();
  testing::ScopedEnv env;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.owned());
  auto held = platform::idle::make_logind_inhibitor()->inhibit(std::string(REASON));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(logind.request(), "Inhibit idle Selka Active call in progress block");
  EXPECT_FALSE(logind.released());
  held.reset();
  EXPECT_TRUE(testing::eventually([&] { return logind.released(); }));
}

TEST(LogindInhibitor, NoSystemBusGivesNothingQuietly) {
  testing::TempDir dir{"nobus"};
  testing::ScopedEnv env;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "absent").string());
  EXPECT_EQ(platform::idle::make_logind_inhibitor()->inhibit("x"), nullptr);
}

}  // namespace
}  // namespace selka::call_activity
