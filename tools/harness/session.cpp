/*
 * Answers each input line by parsing it as a JSON object, looking up its "op" text in the
 * operations table and calling that handler. Success and error alike become one compact line with
 * sorted keys. run repeats this until the input ends or an operation calls finish.
 */
#include "session.hpp"

#include <istream>
#include <ostream>

namespace selka::harness {

// A missing required field is an error, while a missing optional field succeeds with nullptr. A
// present field yields a pointer into line, valid only while line lives.
Result<const json::Value*> field(const json::Value& line, std::string_view key, bool required) {
  auto it = line.find(key);
  if (it == line.end()) {
    if (required) return std::unexpected("missing field `" + std::string(key) + "`");
    return nullptr;
  }
  return &*it;
}

Result<std::string> text_field(const json::Value& line, std::string_view key,
                               std::optional<std::string> fallback) {
  // Passing a fallback makes the field optional; without one, a missing field is an error.
  auto f = field(line, key, !fallback.has_value());
  if (!f) return std::unexpected(f.error());
  if (!*f) return *fallback;
  if (!(*f)->is_string()) return std::unexpected("field `" + std::string(key) + "` must be a string");
  return (*f)->get<std::string>();
}

std::string Session::answer(std::string_view line) {
  auto reply = [&]() -> OpResult {
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected("malformed line: " + parsed.error());
    if (!parsed->is_object()) return fail("malformed line: an operation is a JSON object");
    auto op = text_field(*parsed, "op");
    if (!op) return std::unexpected(op.error());
    auto it = operations().find(*op);
    if (it == operations().end()) return std::unexpected("unknown op `" + *op + "`");
    return it->second(*this, *parsed);
  }();
  // Every error path, whether parse, lookup or handler, becomes {"err":text}. Sorting the keys
  // keeps the output byte-for-byte stable.
  json::Value out = reply ? std::move(*reply) : json::Value{{"err", reply.error()}};
  return json::write_compact(json::to_sorted(out));
}

void Session::run(std::istream& in, std::ostream& out) {
  // If the backend never becomes ready, no input is read and no exit is requested.
  if (!backend_.wait_ready()) return;
  std::string line;
  while (!finished_ && std::getline(in, line)) {
    out << answer(line) << '\n';
    out.flush();
  }
  // Exit is requested only when the input ran out first; its result is ignored.
  if (!finished_) (void)backend_.request_exit(0);
}

}  // namespace selka::harness
