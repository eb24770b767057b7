// The call activity: one idle inhibition held across repeated starts, the
// call popups retired and the stealth capture ended only when it ends, and
// logind's inhibitor lock taken and let go on a private system bus.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/facilities.hpp"
#include "call_activity/call_activity.hpp"
#include "support/private_buses.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "windows/call_session.hpp"
#include "windows/main_window.hpp"

namespace selka::call_activity {
namespace {

using selka::testing::RunningApp;

// Shared by the counting inhibitor and every inhibition it hands out: taken counts calls to
// inhibit, released counts inhibitions destroyed, and reason keeps only the text of the latest
// request.
struct Counts {
  std::atomic<int> taken{0}, released{0};
  std::string reason;
};

// An inhibition that does nothing but count its own destruction, so dropping the held pointer is
// exactly what the tests see as letting the idle lock go.
class Counted final : public platform::idle_inhibit::Inhibition {
 public:
  explicit Counted(Counts& c) : c_(c) {}
  ~Counted() override { ++c_.released; }

 private:
  Counts& c_;
};

// Each inhibit call counts one take, records the reason and returns a fresh Counted tied to the
// same Counts; it never returns null, so the activity always gets something to hold.
class CountingInhibitor final : public platform::idle_inhibit::Inhibitor {
 public:
  explicit CountingInhibitor(Counts& c) : c_(c) {}
  std::unique_ptr<platform::idle_inhibit::Inhibition> inhibit(const std::string& reason) override {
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
    // The scope is put in place before the app is made, so the counting inhibitor is already among
    // the facilities when the first command runs.
    facilities_.emplace(platform::FacilitiesScope::altered(
        [this](platform::Facilities& f) { f.idle_inhibitor = std::make_shared<CountingInhibitor>(counts_); }));
    app_ = std::make_unique<RunningApp>(std::vector<std::string>{"selka"});
    ASSERT_TRUE(app_->ready());
  }
  // Undone in reverse: the app first, then the held activity token, which would otherwise release
  // into a Counts about to go, then the facilities, and the global stealth flag is set back so the
  // next test starts with it false.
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
  // The number of entries in the global call-session registry, read under its lock.
  static std::size_t sessions() { return windows::ACTIVE_CALL_SESSIONS.lock()->entries().size(); }

  Counts counts_;
  std::optional<platform::FacilitiesScope> facilities_;
  std::unique_ptr<RunningApp> app_;
};

TEST_F(CallActivity, OneInhibitionAcrossStartsAndTheCallWindowsRetiredOnlyAtTheEnd) {
  ASSERT_EQ(call("show_call_window", R"({"payload":{"sessionId":"c1","kind":"incoming"}})"), "ok null");
  ASSERT_EQ(sessions(), 1u);
  // Set by hand so that the end of the activity can be seen to clear it and the starts to leave
  // it.
  windows::IS_STEALTH_CAPTURE_ACTIVE = true;
  EXPECT_EQ(call("set_call_activity", R"({"active":true})"), "ok null");
  // A second start while active must not take another inhibition: taken stays at 1.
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

// A string "yes" and a missing key are both refused, as is the same command sent from a window
// labelled "call-popup"; none of the three reaches the inhibitor.
TEST_F(CallActivity, NeedsABooleanAndIsMainsOnly) {
  EXPECT_TRUE(call("set_call_activity", R"({"active":"yes"})").starts_with("err "));
  EXPECT_TRUE(call("set_call_activity", "{}").starts_with("err "));
  EXPECT_FALSE(app_->call_from("call-popup", "set_call_activity", R"({"active":true})").ok);
  EXPECT_EQ(counts_.taken, 0);
}

TEST(LogindInhibitor, TakesTheIdleLockAndClosingLetsItGo) {
  testing::LogindOnAPrivateSystemBus system;
  // Without a usable private system bus the test is skipped with the reason the helper gives.
  if (system.skip_reason()) GTEST_SKIP() << *system.skip_reason();
  testing::FakeLogind& logind = system.logind();
  ASSERT_TRUE(logind.owned());
  auto held = platform::idle_inhibit::make_logind_inhibitor()->inhibit(std::string(REASON));
  ASSERT_NE(held, nullptr);
  // The fake records the request as one line of its arguments, so the whole call can be compared
  // as one string.
  EXPECT_EQ(logind.request(), "Inhibit idle Selka Active call in progress block");
  EXPECT_FALSE(logind.released());
  held.reset();
  // The release is polled for rather than checked at once, since the fake may see the lock closed
  // only after the reset returns.
  EXPECT_TRUE(testing::eventually([&] { return logind.released(); }));
}

TEST(LogindInhibitor, NoSystemBusGivesNothingQuietly) {
  testing::NoSystemBus system;
  // With no system bus the inhibitor yields null instead of failing, and the caller simply holds
  // nothing.
  EXPECT_EQ(platform::idle_inhibit::make_logind_inhibitor()->inhibit("x"), nullptr);
}

}  // namespace
}  // namespace selka::call_activity
