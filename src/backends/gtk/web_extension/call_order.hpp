// The order of one document's calls in the web-process extension. Header
// only and free of the engine, so that a unit test compiles it as the
// extension does.
//
// A document that has a line has two ways to the app, and they overtake
// each other: a call over the line skips the app's main thread, a call by
// message waits for it. The app sees a document's calls in the order they
// were made all the same, because
//  - a call takes the line only while none of its document's calls by
//    message is unanswered and none waits (otherwise it goes by message,
//    behind them);
//  - a call by message waits while any of the document's calls on the line
//    is unanswered, and goes once the last of them is answered or the line
//    ends.
// Calls of other documents (other frames, a document before the one the
// line serves) are not ordered against these and go by message at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace selka::backends::gtk::extension {

// The number the extension gives each window object a frame gets.
using Document = std::size_t;

// `OnLine`: what answers a call sent over the line. `Waiting`: a call by
// message kept until its turn, with what it is sent with.
template <class OnLine, class Waiting>
class CallOrder {
 public:
  enum class Way {
    Line,     // over the line, then sent_over_line()
    Message,  // by message now, then sent_by_message()
    Wait,     // by message later: wait()
  };

  // The document the line serves, 0 for none.
  Document document() const { return document_; }

  // The line serves `document` from now on (after line_ended() for the last
  // one). A window object the engine kept for the next document is the same
  // document, and its calls by message still count; a new one starts with
  // none.
  void serve(Document document) {
    if (document != document_) by_message_ = 0;
    document_ = document;
  }

  // The way of a call from `caller`. `line_takes`: the line is open and
  // carries this call (its command, body and size).
  Way way(Document caller, bool line_takes) const {
    if (caller == 0 || caller != document_) return Way::Message;
    if (line_takes && by_message_ == 0 && waiting_.empty()) return Way::Line;
    return on_line_.empty() && waiting_.empty() ? Way::Message : Way::Wait;
  }

  void sent_over_line(std::uint64_t number, OnLine call) { on_line_.emplace(number, std::move(call)); }

  // A call of `caller` left by message. Answers the document whose count it
  // is in until message_answered() is told that document (0: none).
  Document sent_by_message(Document caller) {
    if (caller == 0 || caller != document_) return 0;
    ++by_message_;
    return document_;
  }

  void wait(Waiting call) { waiting_.push_back(std::move(call)); }

  // The answer to a call by message counted for `document` came: the count
  // falls while the line still serves that document.
  void message_answered(Document document) {
    if (document != 0 && document == document_ && by_message_ > 0) --by_message_;
  }

  struct Answered {
    std::optional<OnLine> call;     // nothing: no call on the line has the number
    std::vector<Waiting> to_send;   // by message now, in order; counted for document()
  };

  // The answer to call `number` on the line came.
  Answered line_answered(std::uint64_t number) {
    Answered out;
    if (auto node = on_line_.extract(number)) out.call = std::move(node.mapped());
    out.to_send = release();
    return out;
  }

  struct Ended {
    std::vector<OnLine> lost;       // will not be answered, in the order sent
    std::vector<Waiting> to_send;   // by message now, in order; counted for document()
  };

  // The line ended: nothing on it will be answered.
  Ended line_ended() {
    Ended out;
    for (auto& [number, call] : on_line_) out.lost.push_back(std::move(call));
    on_line_.clear();
    out.to_send = release();
    return out;
  }

  // The page is going: what waits is never sent.
  void forget_waiting() { waiting_.clear(); }

 private:
  std::vector<Waiting> release() {
    std::vector<Waiting> out;
    if (!on_line_.empty()) return out;
    while (!waiting_.empty()) {
      out.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
      ++by_message_;
    }
    return out;
  }

  Document document_ = 0;
  std::map<std::uint64_t, OnLine> on_line_;  // sent over the line, not answered yet
  unsigned by_message_ = 0;                  // the served document's calls by message, not answered yet
  std::deque<Waiting> waiting_;
};

}  // namespace selka::backends::gtk::extension
