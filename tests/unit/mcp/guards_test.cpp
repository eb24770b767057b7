// The guards on the virtual clock: call rate, DTMF budget, destination list.
#include <gtest/gtest.h>

#include "json/record.hpp"
#include "mcp/guards.hpp"
#include "runtime/runtime.hpp"

namespace selka::mcp {
namespace {

using namespace std::chrono_literals;

// Fixture for the guards: it runs them on a virtual clock that moves only when a test advances it,
// and keeps one state_ and config_ for the whole test so that calls add up.
class Guards : public ::testing::Test {
 protected:
  // The clock is installed before any guard runs, so every time the guards read is the virtual
  // time.
  void SetUp() override { runtime::set_clock(clock_); }
  // Clearing the clock afterwards keeps this virtual time out of other tests in the same process.
  void TearDown() override { runtime::set_clock(nullptr); }

  // Every call shares state_, so the limiter's counts from earlier calls in a test affect the
  // later ones.
  std::optional<std::string> guard(std::string_view tool, const json::Sorted& arguments) {
    return apply_guards(state_, config_, tool, arguments);
  }
  // A call given only a person is not checked against the destination list, so only the rate limit
  // can refuse it.
  std::optional<std::string> place() { return guard("place_call", {{"person", "Ada"}}); }

  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  McpState state_;
  McpConfig config_;
};

// At 9.9 s the second call is refused and not recorded; at 10 s a transfer passes and joins the
// same list, giving two entries.
TEST_F(Guards, OneCallPerTenSeconds) {
  EXPECT_EQ(place(), std::nullopt);  // 0 s
  clock_->advance(9900ms);
  EXPECT_EQ(place(), std::string(CALL_RATE_LIMIT));  // 9.9 s
  clock_->advance(100ms);
  EXPECT_EQ(guard("transfer_call", {{"number", "1"}}), std::nullopt);  // 10 s, the same budget
  EXPECT_EQ(state_.limiter.lock()->calls.size(), 2u);
}

// Calls at 0, 60 … 540 s fill the hourly window, and the clock then stands at 600 s.
TEST_F(Guards, TenCallsPerHour) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(place(), std::nullopt) << i;
    clock_->advance(60s);
  }
  // 600 s after the first: the eleventh is refused and not counted.
  EXPECT_EQ(place(), std::string(CALL_RATE_LIMIT));
  EXPECT_EQ(state_.limiter.lock()->calls.size(), 10u);
  // This moves the clock to 3599.999 s, which is still inside the first call's hour.
  clock_->advance(3600s - 600s - 1ms);
  EXPECT_EQ(place(), std::string(CALL_RATE_LIMIT));
  clock_->advance(1ms);  // the first is now 3600 s old
  EXPECT_EQ(place(), std::nullopt);
  // The first call left the window and the new one took its place, so the count stays at ten.
  EXPECT_EQ(state_.limiter.lock()->calls.size(), 10u);
}

TEST_F(Guards, OtherToolsAreNotRateLimited) {
  EXPECT_EQ(place(), std::nullopt);
  EXPECT_EQ(guard("hangup_call", {}), std::nullopt);
  EXPECT_EQ(guard("attended_transfer", {{"number", "1"}}), std::nullopt);
  EXPECT_EQ(guard("set_forward", {{"destination", "1"}}), std::nullopt);
}

// Each sessionId has a budget of 32 tones. Session a takes 20 and then 12, and one more tone is
// refused. Session b's single request for 33 is refused and is not counted, so its 32 still pass.
// Steps with no session, or with a session that is not a string, share the "" total. Tones are
// counted in code points.
TEST_F(Guards, DtmfBudgetPerCallSession) {
  struct Step {
    json::Sorted arguments;
    bool passes;
  };
  const std::vector<Step> steps = {
      {{{"sessionId", "a"}, {"tones", std::string(20, '1')}}, true},
      {{{"sessionId", "a"}, {"tones", std::string(12, '#')}}, true},  // 32 in all
      {{{"sessionId", "a"}, {"tones", "1"}}, false},
      {{{"sessionId", "b"}, {"tones", std::string(33, '1')}}, false},  // never more than 32 at once
      {{{"sessionId", "b"}, {"tones", std::string(32, '1')}}, true},
      {{{"tones", std::string(30, '1')}}, true},                       // no session: one shared total
      {{{"sessionId", 5}, {"tones", "123"}}, false},                   // not a text: the shared total
      {{{"tones", 7}}, true},                                          // not a text: no tones
      {{{"sessionId", "c"}, {"tones", "\xC3\xA9\xC3\xA9"}}, true},     // two code points, four bytes
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto refusal = guard("send_dtmf", steps[i].arguments);
    if (steps[i].passes) { EXPECT_EQ(refusal, std::nullopt) << i; }
    else { EXPECT_EQ(refusal, "rate limit: at most 32 DTMF tones per call") << i; }
  }
  // Refused steps leave totals unchanged: "" holds 30 because the three tones sent under a numeric
  // session were refused.
  auto limiter = state_.limiter.lock();
  EXPECT_EQ(limiter->dtmf_tones.at("a"), 32u);
  EXPECT_EQ(limiter->dtmf_tones.at("b"), 32u);
  EXPECT_EQ(limiter->dtmf_tones.at(""), 30u);
  EXPECT_EQ(limiter->dtmf_tones.at("c"), 2u);
}

// listed is the list policy's entries; passes is whether apply_guards returns no refusal.
struct DestinationCase {
  std::string name;
  std::string tool;
  json::Sorted arguments;
  std::vector<std::string> listed;
  bool passes;
};

// Under "list", a number matches when its digits equal a listed entry's digits, whatever the
// punctuation. Anything with letters, a star or non-ASCII digits must equal an entry exactly.
// Non-string values are refused, and when both number and destination are given, both are checked.
TEST_F(Guards, DestinationsUnderTheListPolicy) {
  const std::vector<std::string> office = {"+49 30 1234567", "100", "sip:desk@pbx.example", ""};
  const std::vector<DestinationCase> cases = {
      {"same digits, other punctuation", "place_call", {{"number", "(+49) 30-123.45/67"}}, office, true},
      {"short extension", "place_call", {{"number", "100"}}, office, true},
      {"00 instead of +", "place_call", {{"number", "0049301234567"}}, office, false},
      {"not listed", "transfer_call", {{"destination", "200"}}, office, false},
      {"SIP address with a listed number's digits", "place_call", {{"number", "sip:100@evil.example"}}, office,
       false},
      {"listed number's digits with letters", "place_call", {{"number", "tel:+49301234567"}}, office, false},
      {"a listed SIP address exactly", "place_call", {{"number", "sip:desk@pbx.example"}}, office, true},
      {"digitless text not listed", "place_call", {{"number", "alice"}}, office, false},
      {"digitless text listed exactly", "place_call", {{"number", ""}}, office, true},
      {"star code must be listed exactly", "place_call", {{"number", "*100"}}, office, false},
      {"other-script digits", "place_call", {{"number", "\xD9\xA1\xD9\xA0\xD9\xA0"}}, office, false},
      {"empty list refuses", "place_call", {{"number", "100"}}, {}, false},
      {"number null no longer disables the check", "transfer_call",
       {{"number", nullptr}, {"destination", "100"}}, office, false},
      {"numeric number is refused", "place_call", {{"number", 100}}, office, false},
      {"both present: both must pass", "transfer_call", {{"number", "100"}, {"destination", "999"}}, office, false},
      {"both present and listed", "transfer_call", {{"number", "100"}, {"destination", "+49 30 1234567"}}, office,
       true},
      {"person only is not checked", "place_call", {{"person", "Ada"}}, {}, true},
      {"forward to a listed number", "set_forward", {{"destination", "100"}}, office, true},
      {"forward elsewhere", "set_forward", {{"destination", "555"}}, office, false},
      {"forward with a numeric destination", "set_forward", {{"destination", 555}}, office, false},
      {"forward without destination", "set_forward", {{"forwardId", "f1"}, {"enabled", false}}, {}, true},
  };
  for (const DestinationCase& c : cases) {
    McpState fresh;  // no rate memory in the way
    // Each case replaces the whole policy, so no earlier case's entries stay behind.
    config_.destination_policy = {"list", c.listed};
    auto refusal = apply_guards(fresh, config_, c.tool, c.arguments);
    EXPECT_EQ(refusal.has_value(), !c.passes) << c.name;
    if (refusal) { EXPECT_EQ(*refusal, NOT_ON_DESTINATION_LIST) << c.name; }
    // A refused destination is never counted against the call rate.
    if (refusal) { EXPECT_TRUE(fresh.limiter.lock()->calls.empty()) << c.name; }
  }
}

// Only the exact mode "list" checks destinations. "List", "any" and an empty mode let an unlisted
// SIP address through, and check_destination by itself refuses nothing under them.
TEST_F(Guards, OtherPoliciesRefuseNoDestination) {
  for (std::string mode : {"any", "internal-only", "List", ""}) {
    config_.destination_policy = {mode, {}};
    McpState fresh;
    EXPECT_EQ(apply_guards(fresh, config_, "place_call", {{"number", "sip:x@evil.example"}}), std::nullopt) << mode;
    EXPECT_EQ(check_destination(config_.destination_policy, "anything"), std::nullopt) << mode;
  }
}

}  // namespace
}  // namespace selka::mcp
