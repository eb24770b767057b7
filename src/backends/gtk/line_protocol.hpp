// What travels over a page line: the socket the app hands the extension for
// one document. Shared by both sides (header only, the extension links no
// library of ours). A frame is its length (4 bytes, little-endian, what
// follows it), a kind byte, then the kind's fields: numbers 8 bytes
// little-endian, texts as a 4-byte length and their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace selka::backends::gtk::line {

// Asked by the extension with webkit_web_page_send_message_to_view once a
// main frame's document has its page API. Parameters: (the document's address
// as it was when its page API was installed).
// The reply carries the line's socket in its descriptor list and the commands
// the page may call over it, as (as); without a socket there is no line.
inline constexpr char kLineMessage[] = "selka.line";
inline constexpr char kLineRequestSignature[] = "(s)";
inline constexpr char kLineReplySignature[] = "(as)";

// The largest frame either side sends or takes: a page call's body at its
// limit fits, with room for its names. A longer frame ends the line, so
// neither side sends one that does not fit (see fits()).
inline constexpr std::size_t kMaxFrame = 9u * 1024 * 1024;

// The kind byte, and the fields of each kind in the order they travel.
enum class Kind : char {
  Event = 'E',  // app to page: name, payload (JSON text)
  Call = 'C',   // page to app: call number, command, JSON body
  Reply = 'R',  // app to page: call number, 1 resolved / 0 rejected, JSON text of the value
};

// An event for the page's listeners.
struct Event {
  std::string name;
  std::string payload_json;
};

// A page call of the document the line serves, judged by that document's
// origin; its number comes back with the answer.
struct Call {
  std::uint64_t number = 0;
  std::string command;
  std::string body_json;
};

// The answer to call `number`.
struct Reply {
  std::uint64_t number = 0;
  bool resolved = false;
  std::string value_json;  // the resolved value, or the rejection
};

using Frame = std::variant<Event, Call, Reply>;

namespace detail {

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}
inline std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

// Reads fields front to back; any read past the end spoils the whole frame.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == in_.size(); }
  std::uint64_t number(int bytes) {
    if (!ok_ || in_.size() - pos_ < static_cast<std::size_t>(bytes)) return ok_ = false, 0;
    const std::uint64_t v = get_le(in_, pos_, bytes);
    pos_ += bytes;
    return v;
  }
  std::string text() {
    const auto size = static_cast<std::size_t>(number(4));
    if (!ok_ || in_.size() - pos_ < size) return ok_ = false, std::string();
    std::string v(in_.substr(pos_, size));
    pos_ += size;
    return v;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

inline std::string finish(std::string body) {
  std::string out;
  out.reserve(body.size() + 4);
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

}  // namespace detail

inline std::string event_frame(std::string_view name, std::string_view payload_json) {
  std::string body(1, static_cast<char>(Kind::Event));
  detail::put_text(body, name);
  detail::put_text(body, payload_json);
  return detail::finish(std::move(body));
}

inline std::string call_frame(std::uint64_t number, std::string_view command, std::string_view body_json) {
  std::string body(1, static_cast<char>(Kind::Call));
  detail::put_u64(body, number);
  detail::put_text(body, command);
  detail::put_text(body, body_json);
  return detail::finish(std::move(body));
}

inline std::string reply_frame(std::uint64_t number, bool resolved, std::string_view value_json) {
  std::string body(1, static_cast<char>(Kind::Reply));
  detail::put_u64(body, number);
  body.push_back(resolved ? 1 : 0);
  detail::put_text(body, value_json);
  return detail::finish(std::move(body));
}

// Whether a frame made above may go over a line.
inline bool fits(const std::string& frame) { return frame.size() - 4 <= kMaxFrame; }

// The first whole frame at the front of `in`, with the bytes it took.
struct Taken {
  enum class State { Incomplete, Whole, Broken } state = State::Incomplete;
  Frame frame;
  std::size_t used = 0;
};

inline Taken take_frame(std::string_view in) {
  Taken t;
  if (in.size() < 4) return t;
  const auto length = static_cast<std::size_t>(detail::get_le(in, 0, 4));
  if (length == 0 || length > kMaxFrame) return t.state = Taken::State::Broken, t;
  if (in.size() - 4 < length) return t;
  detail::Reader r(in.substr(4, length));
  t.used = 4 + length;
  // A braced list reads its fields in the order they are written.
  const auto kind = static_cast<char>(r.number(1));
  switch (kind) {
    case static_cast<char>(Kind::Event): t.frame = Event{r.text(), r.text()}; break;
    case static_cast<char>(Kind::Call): t.frame = Call{r.number(8), r.text(), r.text()}; break;
    case static_cast<char>(Kind::Reply): {
      const std::uint64_t number = r.number(8);
      const auto flag = r.number(1);
      if (flag > 1) return t.state = Taken::State::Broken, t;
      t.frame = Reply{number, flag == 1, r.text()};
      break;
    }
    default: return t.state = Taken::State::Broken, t;
  }
  t.state = r.ok() && r.at_end() ? Taken::State::Whole : Taken::State::Broken;
  return t;
}

}  // namespace selka::backends::gtk::line
