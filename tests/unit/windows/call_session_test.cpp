/*
 * Tests the session record's reader and writer, and the ordered list that holds sessions. read()
 * parses the text, deserializes a ShowCallPayload and writes it back, so each case compares one
 * string: either the snake_case written form with every field, or "error: " with the reader's
 * text. The list tests cover order by first store, replacement in place, removal by id or
 * predicate, and the global list still answering while poisoned.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/record.hpp"
#include "windows/call_session.hpp"

namespace selka::windows {
namespace {

// A JSON parse failure gets the prefix "parse: ", a reader failure "error: "; a success returns
// the full written form.
std::string read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error();
  auto r = ShowCallPayload::deserialize(*v);
  return r ? r->serialize() : "error: " + r.error();
}

// The written form of session "s" of kind "incoming" with every optional field null; it has 17
// keys, which is also the length an array input must have.
constexpr std::string_view kAllNull =
    R"({"session_id":"s","kind":"incoming","call_name":null,"call_number":null,"via_label":null,)"
    R"("start_timestamp":null,"direction":null,"is_muted":null,"is_on_hold":null,"is_reconnecting":null,)"
    R"("inviter":null,"meeting_name":null,"invite_message":null,"room_url":null,"message":null,)"
    R"("microphone_identifier":null,"should_auto_open":null})";

TEST(ShowCallPayloadTest, ReadsAndWritesByTheFieldTable) {
  struct Case {
    std::string_view input;
    std::string expected;  // written form, or "error: " and the reader's text
  };
  // Every field is set here. start_timestamp is the largest u64, and the escaped quote, non-ASCII
  // letter and newline must survive a round trip.
  const std::string full =
      R"({"session_id":"a","kind":"established","call_name":"Ann \"A\"","call_number":"+491","via_label":"via",)"
      R"("start_timestamp":18446744073709551615,"direction":"outgoing","is_muted":true,"is_on_hold":false,)"
      R"("is_reconnecting":true,"inviter":"i","meeting_name":"m","invite_message":"im","room_url":"r",)"
      R"("message":"ü\n","microphone_identifier":"mi","should_auto_open":false})";
  const std::vector<Case> cases = {
      {R"({"session_id":"s","kind":"incoming"})", std::string(kAllNull)},
      {R"({"kind":"incoming","session_id":"s","call_name":null})", std::string(kAllNull)},
      // Lower camel case in, snake_case out; unknown and near-miss keys are skipped.
      {R"({"sessionId":"s","kind":"incoming","Kind":5,"SessionId":1,"session-id":2,"other":[]})", std::string(kAllNull)},
      {full, full},
      {R"({"sessionId":"a","kind":"established","callName":"Ann \"A\"","callNumber":"+491","viaLabel":"via",)"
       R"("startTimestamp":18446744073709551615,"direction":"outgoing","isMuted":true,"isOnHold":false,)"
       R"("isReconnecting":true,"inviter":"i","meetingName":"m","inviteMessage":"im","roomUrl":"r",)"
       R"("message":"ü\n","microphoneIdentifier":"mi","shouldAutoOpen":false})",
       full},
      {R"(["s","incoming",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", std::string(kAllNull)},
      {R"({"session_id":"","kind":""})",
       R"({"session_id":"","kind":"","call_name":null,"call_number":null,"via_label":null,"start_timestamp":null,)"
       R"("direction":null,"is_muted":null,"is_on_hold":null,"is_reconnecting":null,"inviter":null,)"
       R"("meeting_name":null,"invite_message":null,"room_url":null,"message":null,"microphone_identifier":null,)"
       R"("should_auto_open":null})"},
      // Faults, the first in key byte order winning.
      {"{}", "error: missing field `session_id`"},
      {R"({"session_id":"s"})", "error: missing field `kind`"},
      {R"({"kind":"incoming"})", "error: missing field `session_id`"},
      {R"({"Kind":"incoming","session_id":"s"})", "error: missing field `kind`"},
      {R"({"session_id":null,"kind":"incoming"})", "error: invalid type: null, expected a string"},
      {R"({"session_id":"s","sessionId":"s","kind":"k"})", "error: duplicate field `session_id`"},
      {R"({"session_id":"s","kind":"k","call_name":null,"callName":"x"})", "error: duplicate field `call_name`"},
      {R"({"session_id":"s","kind":"k","call_number":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"session_id":5,"kind":7})", "error: invalid type: integer `7`, expected a string"},
      {R"({"session_id":"s","kind":"k","start_timestamp":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"session_id":"s","kind":"k","start_timestamp":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"session_id":"s","kind":"k","start_timestamp":5.0})", "error: invalid type: floating point `5.0`, expected u64"},
      {R"({"session_id":"s","kind":"k","start_timestamp":"12"})", "error: invalid type: string \"12\", expected u64"},
      {R"({"session_id":"s","kind":"k","is_muted":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"session_id":"s","kind":"k","is_muted":"true"})", "error: invalid type: string \"true\", expected a boolean"},
      {"[]", "error: invalid length 0, expected struct ShowCallPayload with 17 elements"},
      {R"(["s","k",null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "error: invalid length 16, expected struct ShowCallPayload with 17 elements"},
      {R"(["s","k",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "error: invalid length 18, expected fewer elements in array"},
      {"[5]", "error: invalid type: integer `5`, expected a string"},
      {R"("s")", "error: invalid type: string \"s\", expected struct ShowCallPayload"},
      {"null", "error: invalid type: null, expected struct ShowCallPayload"},
      {"true", "error: invalid type: boolean `true`, expected struct ShowCallPayload"},
      {"3", "error: invalid type: integer `3`, expected struct ShowCallPayload"},
  };
  // The input is echoed on failure so the failing case can be found among the many.
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

// 2^64, one past the u64 maximum, is read as floating point and rejected with its rounded value.
// With an exactly repeated key, the later value wins.
TEST(ShowCallPayloadTest, AboveU64IsFloatingPointAndRepeatedKeysKeepTheLast) {
  EXPECT_EQ(read(R"({"session_id":"s","kind":"k","start_timestamp":18446744073709551616})"),
            "error: invalid type: floating point `18446744073709552000.0`, expected u64");
  // A page's argument object is a map: the last of two equal keys counts.
  EXPECT_EQ(read(R"({"session_id":"x","kind":"incoming","session_id":"s"})"), std::string(kAllNull));
}

// clone gives an equal copy that shares nothing: giving b a call_name leaves a's empty and makes
// them unequal.
TEST(ShowCallPayloadTest, ACopyIsIndependent) {
  ShowCallPayload a;
  a.session_id = "s";
  a.kind = "incoming";
  a.start_timestamp = 7;
  ShowCallPayload b = a.clone();
  EXPECT_EQ(a, b);
  b.call_name = "changed";
  EXPECT_FALSE(a.call_name.has_value());
  EXPECT_NE(a, b);
}

// Builds a record with only id, kind and an optional name, so upserts can be told apart by name.
ShowCallPayload session(std::string id, std::string kind, std::optional<std::string> name = std::nullopt) {
  ShowCallPayload p;
  p.session_id = std::move(id);
  p.kind = std::move(kind);
  p.call_name = std::move(name);
  return p;
}

// Renders the list as "id:kind" plus "+name" when present, each followed by a space, so order and
// contents compare as one string.
std::string ids(const CallSessionList& l) {
  std::string out;
  for (const auto& e : l.entries()) out += e.session_id + ":" + e.kind + (e.call_name ? "+" + *e.call_name : "") + " ";
  return out;
}

// upsert appends an unknown id and replaces a known one in place with the whole record. replace
// only touches a known id and returns whether it found one. Ids are compared byte for byte,
// removing a missing id changes nothing, and remove_if returns how many it removed.
TEST(CallSessionListTest, OrderByFirstStoreReplaceInPlaceRemoveById) {
  CallSessionList l;
  l.upsert(session("A", "incoming", "Ann"));
  l.upsert(session("B", "chat-message"));
  l.upsert(session("A", "established"));  // keeps its place; the name is gone
  EXPECT_EQ(ids(l), "A:established B:chat-message ");
  EXPECT_EQ(l.last()->session_id, "B");

  EXPECT_FALSE(l.replace(session("C", "incoming")));
  EXPECT_TRUE(l.replace(session("B", "conference-invite", "x")));
  EXPECT_EQ(ids(l), "A:established B:conference-invite+x ");

  l.upsert(session("a", "incoming"));  // ids are compared byte for byte
  l.remove("A");
  EXPECT_EQ(ids(l), "B:conference-invite+x a:incoming ");
  l.remove("missing");
  EXPECT_EQ(l.size(), 2u);
  // Only "a" is of kind "incoming" ("B" is now an invite), so exactly one is removed.
  EXPECT_EQ(l.remove_if([](const ShowCallPayload& p) { return p.kind == "incoming"; }), 1u);
  l.remove("B");
  EXPECT_TRUE(l.empty());
  EXPECT_FALSE(l.last().has_value());
}

// A thread that throws while holding the guard poisons the global list, yet has_open_call_session
// still sees the stored prompt. The list is then emptied and the poison cleared, so later tests
// start with a usable empty list.
TEST(CallSessionListTest, APoisonedListStillCountsItsSessions) {
  *ACTIVE_CALL_SESSIONS.lock() = {};
  EXPECT_FALSE(has_open_call_session());
  upsert_call_session(session("mic", "microphone-prompt"));
  std::thread([] {
    try {
      auto g = ACTIVE_CALL_SESSIONS.lock();
      throw std::runtime_error("a task failed while holding the list");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_TRUE(ACTIVE_CALL_SESSIONS.is_poisoned());
  // The prompt stored before the poisoning still counts as an open session.
  EXPECT_TRUE(has_open_call_session());
  *ACTIVE_CALL_SESSIONS.lock() = {};
  ACTIVE_CALL_SESSIONS.clear_poison();
}

}  // namespace
}  // namespace selka::windows
