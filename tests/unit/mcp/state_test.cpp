/*
 * Tests the bridge's shared state: the form of made tokens, an empty state fresh from setup,
 * recording and clearing the last error (also behind a poisoned lock), the running record whose
 * drop acts as a shutdown signal, and the error for state never registered. Most tests use
 * BridgeTest, which registers McpState at setup; the last starts a bare app without it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "mcp/state.hpp"
#include "mcp/status.hpp"
#include "mcp_test_support.hpp"

namespace selka::mcp {
namespace {

using testing::BridgeTest;
namespace fs = std::filesystem;

// Each token is 32 lowercase hex digits with '4' at index 12 and one of 8, 9, a or b at index 16,
// the version-4 UUID layout without dashes; the set must hold all 1000.
TEST(Token, ThousandTokensAreDistinctVersion4HexDigits) {
  const std::regex form("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string t = make_token();
    ASSERT_TRUE(std::regex_match(t, form)) << t;
    EXPECT_EQ(t[12], '4') << t;                                      // version
    EXPECT_NE(std::string("89ab").find(t[16]), std::string::npos) << t;  // RFC 4122 variant
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(BridgeTest, FreshStateIsEmpty) {
  McpState& s = state();
  EXPECT_FALSE(s.running.lock()->has_value());
  EXPECT_TRUE(s.pending.lock()->empty());
  EXPECT_EQ(s.next_request_id.load(), 0u);
  EXPECT_TRUE(s.limiter.lock()->calls.empty());
  EXPECT_TRUE(s.limiter.lock()->dtmf_tones.empty());
  EXPECT_FALSE(s.last_error.lock()->has_value());
  EXPECT_FALSE(is_running(s));
}

TEST_F(BridgeTest, RecordErrorSetsAndClearsUnlessPoisoned) {
  record_error(handle_, "port 17520 is not available: Address already in use (os error 98)");
  EXPECT_EQ(status_of(handle_).last_error, "port 17520 is not available: Address already in use (os error 98)");
  record_error(handle_, std::nullopt);
  EXPECT_EQ(status_of(handle_).last_error, std::nullopt);
  // A cleared error is written to the JSON record as a null lastError.
  EXPECT_EQ(json::write_record(status_of(handle_))["lastError"], nullptr);

  record_error(handle_, "kept");
  state().last_error.poison();
  // Once the lock is poisoned, the clear is dropped and "kept" stays.
  record_error(handle_, std::nullopt);  // dropped
  EXPECT_EQ(**state().last_error.lock(), "kept");
}

TEST_F(BridgeTest, RunningRecordAndItsShutdownSignal) {
  auto [tx, rx] = runtime::oneshot<ShutdownSignal>();
  state().running.lock()->emplace(Running{std::move(tx)});
  EXPECT_TRUE(is_running(state()));
  EXPECT_TRUE(status_of(handle_).is_running);
  // Resetting the record without sending still ends the receiver's wait, with nullopt.
  state().running.lock()->reset();  // dropping the record unsent is a shutdown too
  EXPECT_EQ(rx.wait(), std::nullopt);
  EXPECT_FALSE(is_running(state()));
}

TEST_F(BridgeTest, FetchingUnregisteredStateIsAProgrammingError) {
  selka::testing::HeadlessApp bare;
  ASSERT_TRUE(bare.start(selka::testing::minimal_definition()));
  // The bare app never registered McpState, so state_of throws.
  EXPECT_THROW(state_of(bare.handle()), std::logic_error);
}

}  // namespace
}  // namespace selka::mcp
