// Writers for both key orders, and the conversions between them.
//
// Our own writer rather than dump(): numbers take the form the documents
// already on disk use (1.0, 1e16), strings escape only what JSON requires,
// ill-formed UTF-8 is replaced instead of thrown, and nesting is walked with
// a heap stack so no value is too deep to write.
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "json/float_text.hpp"
#include "json/record.hpp"

namespace selka::json {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed; in
// that case `bad` gets the length of the maximal ill-formed subpart (>= 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 == 0xE0) len = 3, lo = 0xA0;
  else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
  else if (b0 == 0xED) len = 3, hi = 0x9F;
  else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
  else if (b0 == 0xF0) len = 4, lo = 0x90;
  else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
  else if (b0 == 0xF4) len = 4, hi = 0x8F;
  else {
    bad = 1;
    return 0;
  }
  std::size_t n = 1;
  for (; n < len && i + n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    const unsigned char l = n == 1 ? lo : 0x80, h = n == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (n == len) return len;
  bad = n;
  return 0;
}

// Copies the sequence at s[i] if well formed, else writes one U+FFFD for its
// maximal ill-formed subpart; returns the index after what was consumed.
std::size_t append_sequence(std::string& out, std::string_view s, std::size_t i) {
  std::size_t bad = 0;
  if (std::size_t len = utf8_sequence(s, i, bad)) {
    out.append(s.substr(i, len));
    return i + len;
  }
  out += "\xEF\xBF\xBD";
  return i + bad;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Text that needs no escape goes in as one run: most strings are
    // nothing else, and they are written on the main thread for every event.
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      i = append_sequence(out, s, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xF];
        } else {
          out += c;
        }
    }
    ++i;
  }
  out += '"';
}

template <class N>
void write_integer(std::string& out, N n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

template <class J>
void write_scalar(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case J::value_t::number_unsigned: write_integer(out, v.template get<std::uint64_t>()); break;
    case J::value_t::number_integer: write_integer(out, v.template get<std::int64_t>()); break;
    case J::value_t::number_float: out += detail::float_json(v.template get<double>()); break;
    case J::value_t::string: write_string(out, v.template get_ref<const std::string&>()); break;
    case J::value_t::binary: {
      // Bytes are written as the sequence of their values.
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        write_integer(out, static_cast<unsigned>(b));
      }
      out += ']';
      break;
    }
    default: out += "null"; break;
  }
}

template <class J>
std::string write(const J& root, bool pretty) {
  struct Frame {
    const J* container;
    typename J::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  auto newline = [&](std::size_t depth) {
    if (!pretty) return;
    out += '\n';
    out.append(depth * 2, ' ');
  };
  // Writes a scalar or an empty container whole; opens any other container.
  auto begin = [&](const J& v) {
    if (!v.is_structured()) return write_scalar(out, v);
    if (v.empty()) {
      out += v.is_array() ? "[]" : "{}";
      return;
    }
    out += v.is_array() ? '[' : '{';
    stack.push_back(Frame{&v, v.cbegin(), true});
  };
  begin(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.container->cend()) {
      const bool array = f.container->is_array();
      stack.pop_back();
      newline(stack.size());
      out += array ? ']' : '}';
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    newline(stack.size());
    if (f.container->is_object()) {
      write_string(out, f.next.key());
      out += pretty ? ": " : ":";
    }
    const J& child = f.next.value();
    ++f.next;
    begin(child);  // may grow the stack; f is not used after this
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i = append_sequence(out, text, i);
  return out;
}

std::string write_compact(const Value& v) { return write(v, false); }
std::string write_pretty(const Value& v) { return write(v, true); }
std::string write_compact(const Sorted& v) { return write(v, false); }
std::string write_pretty(const Sorted& v) { return write(v, true); }

Sorted to_sorted(const Value& v) {
  if (v.is_array()) {
    Sorted out = Sorted::array();
    for (const auto& e : v) out.push_back(to_sorted(e));
    return out;
  }
  if (v.is_object()) {
    Sorted out = Sorted::object();
    // Later pairs overwrite earlier ones: the last value of a repeated key.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_sorted(it.value());
    return out;
  }
  switch (v.type()) {
    case Value::value_t::null: return nullptr;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Value::value_t::number_integer: return v.get<std::int64_t>();
    case Value::value_t::number_float: return v.get<double>();
    case Value::value_t::string: return v.get_ref<const std::string&>();
    case Value::value_t::binary: return Sorted::binary(v.get_binary());
    default: return Sorted();
  }
}

Value collapse_keys(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(collapse_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string_view, const Value*> last;  // byte order of keys
  for (auto it = v.begin(); it != v.end(); ++it) last[it.key()] = &it.value();
  Value out = Value::object();
  for (const auto& [k, child] : last) out[std::string(k)] = collapse_keys(*child);
  return out;
}

}  // namespace selka::json
