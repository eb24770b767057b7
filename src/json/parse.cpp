// Parsing of outside input into json::Value.
//
// nlohmann's own DOM parser would collapse repeated keys and has no depth
// limit, so the document is built by our own SAX handler: repeated keys are
// appended as separate pairs, and the first container past the depth limit
// stops the parse before anything deep is built. nlohmann's SAX driver keeps
// its own state on the heap, so no input can exhaust the stack.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace selka::json {
namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column (1-based, the column counting bytes) of the byte just
// before `offset`, the way the error positions of the readers count.
Position position_at(std::string_view text, std::size_t offset) {
  Position p;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

std::string at(std::string what, std::string_view text, std::size_t offset) {
  const Position p = position_at(text, offset);
  return what + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// The offset just after the bracket that opens container number depth+1.
// Only called once the parser has accepted everything up to that bracket, so
// a plain scan that skips strings finds it.
std::size_t offset_of_excess_bracket(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// nlohmann's texts read "[json.exception.parse_error.101] parse error at
// line 1, column 3: syntax error while parsing value - <detail>"; keep the
// detail, our own position is appended by the caller.
std::string detail_of(const std::string& what) {
  std::string_view w(what);
  if (auto p = w.find("parse error"); p != std::string_view::npos) {
    w.remove_prefix(p);
    if (auto c = w.find(": "); c != std::string_view::npos) w.remove_prefix(c + 2);
  } else if (w.starts_with("[json.exception.")) {
    if (auto c = w.find("] "); c != std::string_view::npos) w.remove_prefix(c + 2);
  }
  for (std::string_view lead : {"syntax error while parsing value - ", "syntax error while parsing object key - ",
                                "syntax error while parsing object separator - ",
                                "syntax error while parsing object - ", "syntax error while parsing array - "}) {
    if (w.starts_with(lead)) {
      std::string out = "syntax error: ";
      out += w.substr(lead.size());
      return out;
    }
  }
  return std::string(w);
}

class Builder {
 public:
  Builder(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  // Non-negative whole numbers arrive as unsigned, so a signed zero can only
  // be "-0", which is not a whole number a reader could hold with its sign.
  bool number_integer(std::int64_t i) { return i == 0 ? put(Value(-0.0)) : put(Value(i)); }
  bool number_unsigned(std::uint64_t u) { return put(Value(u)); }
  bool number_float(double d, const std::string&) { return put(Value(d)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return false; }  // text JSON has no binary values

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& ex) {
    error_offset_ = offset;
    const std::string what = ex.what();
    if (complete_) {
      error_ = at("trailing characters", text_, offset);
    } else if (what.find("ill-formed UTF-8") != std::string::npos) {
      error_ = at("invalid UTF-8 in string", text_, offset);
    } else if (what.find("unexpected end of input") != std::string::npos) {
      error_ = at("unexpected end of input", text_, offset);
    } else if (ex.id == 406) {
      error_ = at("number out of range", text_, offset);
    } else {
      error_ = at(detail_of(what), text_, offset);
    }
    return false;
  }

  // Where the parser stopped on an error (bytes read, the offending one included).
  std::size_t error_offset() const { return error_offset_; }

  Result<Value> finish(bool ok) {
    if (ok && complete_) return std::move(root_);
    if (error_.empty()) error_ = at("unexpected end of input", text_, text_.size());
    return std::unexpected(std::move(error_));
  }

 private:
  Value* put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      if (!root_.is_structured()) complete_ = true;
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Value::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    // Appended past ordered_map's own insert, which would drop a repeated key.
    auto& pairs = static_cast<Value::object_t::Container&>(top.get_ref<Value::object_t&>());
    pairs.emplace_back(std::move(key_), std::move(v));
    return &pairs.back().second;
  }

  bool open(Value v) {
    if (stack_.size() >= max_depth_) {
      error_ = at("recursion limit exceeded", text_, offset_of_excess_bracket(text_, max_depth_));
      return false;
    }
    // Pointers to open containers stay valid: only the innermost one grows,
    // and its parents are not touched until it is closed.
    stack_.push_back(put(std::move(v)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  std::string_view text_;
  std::size_t max_depth_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  bool complete_ = false;
  std::string error_;
  std::size_t error_offset_ = 0;
};

// nlohmann's lexer takes a NUL byte outside a string for the end of the
// input (it also reads C strings), which would make "{}\0junk" one value.
// Every such byte is handed to it as U+0001 instead, which it refuses like
// any other stray control character (past a complete value: trailing
// characters), and its text names U+0000 again. Within a string the NUL is
// left alone: the lexer refuses it there with its own text. The scan tells
// strings apart exactly up to the parser's first error, and nothing after
// that is read.
std::string without_bare_nul(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\0') {
      out[i] = '\x01';
    }
  }
  return out;
}

// When the byte the parser stopped at was a NUL of the caller's text, the
// last character its text shows is that byte.
void restore_nul(std::string& error, std::string_view text, std::size_t offset) {
  if (offset == 0 || offset > text.size() || text[offset - 1] != '\0') return;
  constexpr std::string_view shown = "<U+0001>";
  if (auto at = error.rfind(shown); at != std::string::npos) error.replace(at, shown.size(), "<U+0000>");
}

}  // namespace

Result<Value> parse(std::string_view text, ParseLimits limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected("input of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
                           std::to_string(limits.max_bytes) + " bytes");
  // nlohmann skips a byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(at("expected value", text, 1));
  const bool has_nul = text.find('\0') != std::string_view::npos;
  const std::string replaced = has_nul ? without_bare_nul(text) : std::string();
  const std::string_view input = has_nul ? std::string_view(replaced) : text;
  Builder builder(input, limits.max_depth);
  bool ok = false;
  try {
    ok = Value::sax_parse(input.data(), input.data() + input.size(), &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail("cannot parse JSON: " + std::string(e.what()));
  }
  auto result = builder.finish(ok);
  if (!result && has_nul) restore_nul(result.error(), text, builder.error_offset());
  return result;
}

}  // namespace selka::json
