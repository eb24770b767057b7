// The dial-handler commands on the simulated desktop: the comparison of a
// handler with the program, the status record and its key order, and the
// registration's order, refusal and install gate.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/facilities.hpp"
#include "dial_handler/dial_handler.hpp"
#include "notifications/notifications.hpp"
#include "platform/default_apps/default_apps.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"

namespace selka::dial_handler {
namespace {

namespace da = platform::default_apps;

// The fixture swaps the desktop's default-app facility for a SimulatedDefaultApps in each test.
// Through `bundled`, a test decides whether the program counts as installed.
class DialHandlerTest : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    // TempHome comes first so the temporary home exists before the overrides. TearDown undoes the
    // steps in reverse order.
    selka::testing::TempHome::SetUp();
    sim = std::make_shared<da::SimulatedDefaultApps>();
    // The scope replaces only default_apps. Keeping it in an optional lets TearDown end the
    // override before the temporary home is torn down.
    facilities_.emplace(platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.default_apps = sim; }));
    // The hook reads the flag at each call, so setting `bundled` after SetUp changes the answer of
    // the next command.
    notifications::set_bundle_test([this] { return bundled.load(); });
  }
  void TearDown() override {
    facilities_.reset();
    notifications::set_bundle_test(nullptr);
    selka::testing::TempHome::TearDown();
  }
  // It starts false, so every command sees the program as not installed unless the test turns this
  // on.
  std::atomic<bool> bundled{false};
  std::optional<platform::FacilitiesScope> facilities_;
  std::shared_ptr<da::SimulatedDefaultApps> sim;
};

// This is the status when no scheme is the program's. The key order and the scheme order tel,
// callto, sip are fixed, and the comparisons are of exact strings.
constexpr const char* kNone =
    R"({"isSupported":true,"schemes":[{"scheme":"tel","isDefault":false},{"scheme":"callto","isDefault":false},{"scheme":"sip","isDefault":false}]})";
// This is the same record with every scheme the program's, the answer to a registration whose
// writes all succeed.
constexpr const char* kAll =
    R"({"isSupported":true,"schemes":[{"scheme":"tel","isDefault":true},{"scheme":"callto","isDefault":true},{"scheme":"sip","isDefault":true}]})";

// Each row pairs a desktop id with whether it names the program "com.drennet.selka". A match needs
// the id followed by ".desktop" exactly, with ASCII letters compared without case. A longer id, a
// shorter one, a doubled suffix, another dialer and the empty string all fail.
TEST(DialHandlerRule, AHandlerIsTheProgramByItsDesktopIdIgnoringAsciiCaseOnly) {
  struct Case {
    const char* desktop_id;
    bool program;
  };
  const std::vector<Case> cases = {
      {"com.drennet.selka.desktop", true},
      {"COM.Drennet.SELKA.desktop", true},
      {"com.drennet.selka.helper.desktop", false},
      {"com.drennet.selk.desktop", false},
      {"com.drennet.selka.desktop.desktop", false},
      {"org.example.dialer.desktop", false},
      {"", false},
  };
  // The streamed id names the failing row in the test output.
  for (const auto& c : cases) EXPECT_EQ(is_program_handler(c.desktop_id, "com.drennet.selka"), c.program) << c.desktop_id;
  // Only A to Z fold: other letters must be the same characters.
  EXPECT_TRUE(is_program_handler("org.ex.selkä.desktop", "ORG.EX.SELKä"));
  // The only difference here is ä against Ä, and those are not folded, so the ids differ.
  EXPECT_FALSE(is_program_handler("org.ex.selkä.desktop", "org.ex.selkÄ"));
  // The desktop id is the program id with ".desktop" appended, which is the form
  // is_program_handler matches.
  EXPECT_EQ(desktop_id_for("com.drennet.selka"), "com.drennet.selka.desktop");
}

TEST_F(DialHandlerTest, StatusAnswersThreeSchemesInOrderInsideOrOutsideAnInstall) {
  selka::testing::RunningApp app;
  // An argument object with an unknown key is ignored, and the answer is still the all-false
  // record.
  EXPECT_EQ(app.call("get_dial_handler_status", R"({"ignored":1})").payload_json, kNone);
  sim->choose("tel", "com.drennet.selka.desktop");
  sim->choose("callto", "Com.Drennet.Selka.desktop");
  // "com.drennet.selka.beta.desktop" only starts with the program's id, so sip stays false. callto
  // matches because only ASCII case differs.
  sim->choose("sip", "com.drennet.selka.beta.desktop");
  EXPECT_EQ(app.call("get_dial_handler_status").payload_json,
            R"({"isSupported":true,"schemes":[{"scheme":"tel","isDefault":true},{"scheme":"callto","isDefault":true},{"scheme":"sip","isDefault":false}]})");
  // Being installed must not change the status; only registration is gated on it.
  bundled = true;
  EXPECT_EQ(app.call("get_dial_handler_status").payload_json,
            R"({"isSupported":true,"schemes":[{"scheme":"tel","isDefault":true},{"scheme":"callto","isDefault":true},{"scheme":"sip","isDefault":false}]})");
  EXPECT_TRUE(sim->writes().empty());
}

TEST_F(DialHandlerTest, RegistrationOutsideAnInstallWritesNothing) {
  sim->choose("tel", "org.example.dialer.desktop");
  selka::testing::RunningApp app;
  auto out = app.call("set_default_dial_handler");
  EXPECT_FALSE(out.ok);
  // A refusal outside an install answers the JSON string "not-installed" and leaves tel with the
  // other dialer.
  EXPECT_EQ(out.payload_json, R"("not-installed")");
  EXPECT_TRUE(sim->writes().empty());
  EXPECT_EQ(sim->default_handler("tel"), "org.example.dialer.desktop");
}

TEST_F(DialHandlerTest, RegistrationTakesTheSchemesInOrderAndStopsAtTheFirstRefusal) {
  bundled = true;
  // Every scheme starts with another dialer, so each write by the program shows in
  // default_handler.
  for (const char* scheme : {"tel", "callto", "sip"}) sim->choose(scheme, "org.example.dialer.desktop");
  // The simulation answers the callto write with status -1, which registration treats as a
  // refusal.
  sim->refuse("callto", -1);
  selka::testing::RunningApp app;
  auto refused = app.call("set_default_dial_handler");
  EXPECT_FALSE(refused.ok);
  // The raw-string delimiter x is needed because the text ends in `)"`, which would close a plain
  // raw string.
  EXPECT_EQ(refused.payload_json, R"x("The desktop refused Selka as the callto handler (status -1)")x");
  // "tel" stays the program's, "sip" was never tried.
  EXPECT_EQ(sim->writes(), (std::vector<std::string>{"tel com.drennet.selka.desktop", "callto com.drennet.selka.desktop"}));
  EXPECT_EQ(sim->default_handler("tel"), "com.drennet.selka.desktop");
  EXPECT_EQ(sim->default_handler("sip"), "org.example.dialer.desktop");

  // Passing nullopt clears the refusal, so the next callto write succeeds.
  sim->refuse("callto", std::nullopt);
  auto done = app.call("set_default_dial_handler");
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.payload_json, kAll);
  // The second registration starts again from tel and writes all three schemes, so the log holds 2
  // + 3 = 5 writes.
  EXPECT_EQ(sim->writes().size(), 5u);
}

// The success answer comes from reading each scheme back after the writes. A desktop that accepts
// a write but keeps another handler therefore shows false.
TEST_F(DialHandlerTest, TheAnswerAfterRegistrationIsReadBackNotAssumed) {
  bundled = true;
  // A desktop that accepts the write but keeps another handler for "sip".
  struct Stubborn final : da::DefaultApps {
    // Writes and the reads of tel and callto go to the fixture's simulation.
    std::shared_ptr<da::SimulatedDefaultApps> inner;
    std::optional<std::string> default_handler(const std::string& scheme) override {
      if (scheme == "sip") return "org.example.dialer.desktop";
      return inner->default_handler(scheme);
    }
    int set_default_handler(const std::string& scheme, const std::string& id) override {
      return inner->set_default_handler(scheme, id);
    }
  };
  auto stubborn = std::make_shared<Stubborn>();
  stubborn->inner = sim;
  // This scope is made after the fixture's, and it is the one in effect while this test's app
  // runs.
  platform::FacilitiesScope facilities(
      platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.default_apps = stubborn; }));
  selka::testing::RunningApp app;
  auto out = app.call("set_default_dial_handler");
  // The result is ok because no write was refused. Only the read-back makes sip false.
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.payload_json,
            R"({"isSupported":true,"schemes":[{"scheme":"tel","isDefault":true},{"scheme":"callto","isDefault":true},{"scheme":"sip","isDefault":false}]})");
}

}  // namespace
}  // namespace selka::dial_handler
