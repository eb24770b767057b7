/*
 * Binds four small structs to field lists through RecordSpec specializations and checks reading
 * them from text, reading them from text after collapse_keys, and writing them back. Objects are
 * read by field name or alias and arrays by position; unknown keys are skipped unless the spec
 * sets deny_unknown_fields, and filling one field twice, under either name, is an error. Each
 * outcome becomes one string, "ok " plus the record written back or the error, so expectations fit
 * in tables.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace selka::json::test_records {

struct Action {
  std::string session_id;
  std::string action;
  std::optional<std::string> comment;
};
// A std::uint16_t, so 65536 is refused as out of range rather than wrapped.
struct Port {
  std::uint16_t port = 0;
};
struct Outer {
  std::string name;
  std::vector<Action> actions;
};
struct Marker {
  std::string host;
  bool is_wipe_pending = false;
};

}  // namespace selka::json::test_records

namespace selka::json {
using namespace test_records;

// The list's order is the order write_record writes fields and the position each takes in array
// form; sessionId is a second name for session_id.
template <>
struct RecordSpec<Action> {
  static constexpr std::string_view name = "Action";
  static const std::vector<Field<Action>>& fields() {
    static const std::vector<Field<Action>> f = {
        field("session_id", &Action::session_id, {"sessionId"}),
        field("action", &Action::action),
        field("comment", &Action::comment),
    };
    return f;
  }
};
template <>
struct RecordSpec<Port> {
  static constexpr std::string_view name = "Port";
  // Makes an unknown key an error that names the expected fields.
  static constexpr bool deny_unknown_fields = true;
  static const std::vector<Field<Port>>& fields() {
    static const std::vector<Field<Port>> f = {field("port", &Port::port)};
    return f;
  }
};
template <>
struct RecordSpec<Outer> {
  static constexpr std::string_view name = "Outer";
  static const std::vector<Field<Outer>>& fields() {
    static const std::vector<Field<Outer>> f = {field("name", &Outer::name), field("actions", &Outer::actions)};
    return f;
  }
};
template <>
struct RecordSpec<Marker> {
  static constexpr std::string_view name = "Marker";
  static const std::vector<Field<Marker>>& fields() {
    static const std::vector<Field<Marker>> f = {
        field("host", &Marker::host),
        defaulted_field("is_wipe_pending", &Marker::is_wipe_pending),
    };
    return f;
  }
};

namespace {

// Reads straight from text, so repeated keys reach the reader as written and faults are met in
// text order.
template <class R>
std::string read_text(std::string_view text) {
  auto r = read_record_text<R>(text);
  return r ? "ok " + write_compact(write_record(*r)) : r.error();
}

// The page's form: the same text after collapse_keys.
template <class R>
std::string read_page(std::string_view text) {
  // collapse_keys keeps the last value of a repeated key and sorts keys by byte, which changes
  // both which duplicates the reader sees and which fault comes first.
  auto v = parse(text);
  if (!v) return "parse: " + v.error();
  auto r = read_record<R>(collapse_keys(*v));
  return r ? "ok " + write_compact(write_record(*r)) : r.error();
}

struct RecordCase {
  std::string text;
  std::string want;
};

// An absent optional comment is written back as null.
const std::string kAbc = R"(ok {"session_id":"s","action":"a","comment":null})";

TEST(RecordTest, ActionFromText) {
  // A repeated unknown key such as x is ignored while a repeated known field fails. The optional
  // comment still counts toward the array length, so two elements are too few and four too many,
  // each with its own message; a scalar fails against the struct as a whole.
  const std::vector<RecordCase> cases = {
      {R"({"session_id":"s","action":"a"})", kAbc},
      {R"({"action":"a","sessionId":"s","comment":null})", kAbc},
      {R"({"session_id":"s","action":"a","comment":"c"})", R"(ok {"session_id":"s","action":"a","comment":"c"})"},
      {R"({"session_id":"s","action":"a","extra":[1,{"x":2}],"Action":5})", kAbc},
      {R"({"session_id":"s","sessionId":"s","action":"a"})", "duplicate field `session_id`"},
      {R"({"action":"a","action":"a","session_id":"s"})", "duplicate field `action`"},
      {R"({"comment":null,"comment":null,"session_id":"s","action":"a"})", "duplicate field `comment`"},
      {R"({"x":1,"x":2,"session_id":"s","action":"a"})", kAbc},
      {R"({"session_id":null,"action":"a"})", "invalid type: null, expected a string"},
      {R"({"session_id":"s","action":"a","comment":5})", "invalid type: integer `5`, expected a string"},
      {R"({"action":"a"})", "missing field `session_id`"},
      {R"({})", "missing field `session_id`"},
      {R"({"session_id":"s"})", "missing field `action`"},
      // Text order: the first fault met ends the reading.
      {R"({"session_id":5,"action":7})", "invalid type: integer `5`, expected a string"},
      {R"({"action":7})", "invalid type: integer `7`, expected a string"},
      {R"(["s","a",null])", kAbc},
      {R"(["s","a","c"])", R"(ok {"session_id":"s","action":"a","comment":"c"})"},
      {R"([])", "invalid length 0, expected struct Action with 3 elements"},
      {R"(["s","a"])", "invalid length 2, expected struct Action with 3 elements"},
      {R"(["s","a",null,1])", "invalid length 4, expected fewer elements in array"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"(["s","a",null,"extra",{}])", "invalid length 5, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct Action)"},
      {"5", "invalid type: integer `5`, expected struct Action"},
      {"null", "invalid type: null, expected struct Action"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Action"},
      {"true", "invalid type: boolean `true`, expected struct Action"},
      {"[1] x", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<Action>(c.text), c.want) << c.text;
}

TEST(RecordTest, ActionFromPageArguments) {
  // "action" sorts before "session_id", so after collapsing the 7 fails first, where direct
  // reading fails on the 5; session_id and sessionId are distinct keys, so both survive collapsing
  // and still count as one field given twice.
  const std::vector<RecordCase> cases = {
      // A key written twice reaches the reader once, with its last value.
      {R"({"session_id":"x","session_id":"s","action":"a"})", kAbc},
      // Two names of one field are still a duplicate.
      {R"({"session_id":"s","sessionId":"s","action":"a"})", "duplicate field `session_id`"},
      // Keys in byte order: action before session_id.
      {R"({"session_id":5,"action":7})", "invalid type: integer `7`, expected a string"},
      {R"({"sessionId":"s","action":"a"})", kAbc},
  };
  for (const auto& c : cases) EXPECT_EQ(read_page<Action>(c.text), c.want) << c.text;
}

// 65536 is one past the largest u16, and duplicates are still refused alongside unknown keys.
TEST(RecordTest, UnknownKeysDeniedWhenTheRecordAsks) {
  EXPECT_EQ(read_text<Port>(R"({"port":8080})"), R"(ok {"port":8080})");
  EXPECT_EQ(read_text<Port>(R"({"port":1,"x":2})"), "unknown field `x`, expected `port`");
  EXPECT_EQ(read_text<Port>(R"({"port":65536})"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_text<Port>(R"({"port":8080,"port":8080})"), "duplicate field `port`");
}

// A failing Action inside the array gives Action's own message, with nothing added about its
// position.
TEST(RecordTest, NestedRecordErrorsPassThroughUnchanged) {
  EXPECT_EQ(read_text<Outer>(R"({"name":"n","actions":[{"session_id":"s","action":"a"}]})"),
            R"(ok {"name":"n","actions":[{"session_id":"s","action":"a","comment":null}]})");
  EXPECT_EQ(read_text<Outer>(R"({"name":"n","actions":[{"session_id":"s","action":"a"},{"action":"b"}]})"),
            "missing field `session_id`");
  EXPECT_EQ(read_text<Outer>(R"({"name":"n","actions":[["s"]]})"),
            "invalid length 1, expected struct Action with 3 elements");
  EXPECT_EQ(read_text<Outer>(R"({"name":"n","actions":[5]})"), "invalid type: integer `5`, expected struct Action");
}

// One element suffices for Marker because the missing last field is defaulted, but [] fails since
// host is required, and the length message counts both fields.
TEST(RecordTest, DefaultedFieldsMayBeAbsentOrCutOff) {
  EXPECT_EQ(read_text<Marker>(R"({"host":"h"})"), R"(ok {"host":"h","is_wipe_pending":false})");
  EXPECT_EQ(read_text<Marker>(R"({"host":"h","is_wipe_pending":true})"), R"(ok {"host":"h","is_wipe_pending":true})");
  EXPECT_EQ(read_text<Marker>(R"(["h"])"), R"(ok {"host":"h","is_wipe_pending":false})");
  EXPECT_EQ(read_text<Marker>(R"([])"), "invalid length 0, expected struct Marker with 2 elements");
  EXPECT_EQ(read_text<Marker>(R"({"is_wipe_pending":true})"), "missing field `host`");
  EXPECT_EQ(read_text<Marker>(R"({"host":"h","is_wipe_pending":"yes"})"),
            R"(invalid type: string "yes", expected a boolean)");
}

// Writing follows the spec's field order, and reading that text back restores the comment.
TEST(RecordTest, WriteRecordKeepsFieldOrderAndRoundTrips) {
  const Action a{"s", "a", "c"};
  const std::string text = write_compact(write_record(a));
  EXPECT_EQ(text, R"({"session_id":"s","action":"a","comment":"c"})");
  auto back = read_record_text<Action>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->comment, "c");
}

}  // namespace
}  // namespace selka::json
