// One harness session: reads operations as JSON lines and answers each with
// exactly one JSON line (compact, keys sorted), in order.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.hpp"
#include "backends/headless/headless.hpp"

namespace selka::harness {

class Session;

// An operation's answer object ({"ok":...}, {"events":[...]}, ...), or an
// error text that becomes {"err":TEXT}.
using OpResult = Result<json::Value>;
using OpHandler = std::function<OpResult(Session&, const json::Value& line)>;

// The answers and lookups every group of operations writes alike.
inline json::Value ok(json::Value v = nullptr) { return json::Value{{"ok", std::move(v)}}; }
inline OpResult refuse(std::string text) { return std::unexpected(std::move(text)); }
// The member `key` of an object, or nullptr when it has none.
inline const json::Value* member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The operations by name ("call", "events", ...). Adding one is one entry.
const std::map<std::string, OpHandler, std::less<>>& operations();

class Session {
 public:
  explicit Session(backends::headless::HeadlessBackend& backend) : backend_(backend) {}

  // Waits for the application's setup, then answers every line of `in` on
  // `out`. At the end of the input the application is asked to exit, unless
  // an "exit" operation already ended the session.
  void run(std::istream& in, std::ostream& out);

  // The answer to one line, as printed.
  std::string answer(std::string_view line);

  backends::headless::HeadlessBackend& backend() { return backend_; }
  void finish() { finished_ = true; }

 private:
  backends::headless::HeadlessBackend& backend_;
  bool finished_ = false;
};

// ---- reading an operation's fields ----------------------------------------------
// Each fails with a text naming the field and what it should be.

Result<std::string> text_field(const json::Value& line, std::string_view key,
                               std::optional<std::string> fallback = std::nullopt);
Result<const json::Value*> field(const json::Value& line, std::string_view key, bool required);

}  // namespace selka::harness
