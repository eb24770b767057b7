// The order of a document's calls across the line and the engine's
// messages, as the web-process extension keeps it.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "backends/gtk/web_extension/call_order.hpp"

namespace selka::backends::gtk::extension {
namespace {

using Order = CallOrder<int, int>;  // both ways carry the call's number
using Way = Order::Way;

// One document's page and the app, the two ways between them each first in,
// first out, but not against each other: the app may take the next call of
// either way at any time, and answers it when it takes it.
struct Exchange {
  static constexpr Document kPage = 7;
  Order order;
  std::deque<int> on_line, by_message;  // sent, not yet taken by the app
  std::vector<int> arrived;             // in the order the app took them
  int next = 1;

  Exchange() { order.serve(kPage); }

  Way make_call(bool line_takes) {
    const int call = next++;
    const Way way = order.way(kPage, line_takes);
    switch (way) {
      case Way::Line:
        order.sent_over_line(static_cast<std::uint64_t>(call), call);
        on_line.push_back(call);
        break;
      case Way::Message:
        EXPECT_EQ(order.sent_by_message(kPage), kPage);
        by_message.push_back(call);
        break;
      case Way::Wait: order.wait(call); break;
    }
    return way;
  }
  void app_takes_from_line() {
    const int call = on_line.front();
    on_line.pop_front();
    arrived.push_back(call);
    auto answered = order.line_answered(static_cast<std::uint64_t>(call));
    EXPECT_EQ(answered.call, call);
    for (int released : answered.to_send) by_message.push_back(released);
  }
  void app_takes_message() {
    arrived.push_back(by_message.front());
    by_message.pop_front();
    order.message_answered(kPage);
  }
};

// Every way the app may interleave the two ways, for pages that mix calls
// the line carries with calls it does not: the app takes the calls in the
// order they were made, each once, and none is left waiting.
TEST(CallOrder, TheAppTakesADocumentsCallsInTheOrderMadeHoweverTheWaysInterleave) {
  const std::vector<std::vector<bool>> pages = {
      {true, false, true, true, false, true},
      {false, true, false, true},
      {true, true, false, false, true},
      {false, false, true, true, true},
  };
  for (const auto& takes : pages) {
    int schedules = 0, over_the_line = 0;
    // Depth first over every choice of the next step.
    auto explore = [&](auto&& self, Exchange x) -> void {
      const bool page_done = x.next > static_cast<int>(takes.size());
      if (page_done && x.on_line.empty() && x.by_message.empty()) {
        ++schedules;
        std::vector<int> made;
        for (int i = 1; i <= static_cast<int>(takes.size()); ++i) made.push_back(i);
        // A call still waiting here never reached the app.
        ASSERT_EQ(x.arrived, made) << "schedule " << schedules;
        return;
      }
      if (!page_done) {
        Exchange y = x;
        if (y.make_call(takes[static_cast<std::size_t>(y.next - 1)]) == Way::Line) ++over_the_line;
        self(self, std::move(y));
      }
      if (!x.on_line.empty()) {
        Exchange y = x;
        y.app_takes_from_line();
        self(self, std::move(y));
      }
      if (!x.by_message.empty()) {
        Exchange y = x;
        y.app_takes_message();
        self(self, std::move(y));
      }
    };
    explore(explore, Exchange());
    EXPECT_GT(schedules, 10);
    EXPECT_GT(over_the_line, 0) << "no call ever took the line";
  }
}

TEST(CallOrder, ACallTakesTheLineOnlyWhileNothingOfItsDocumentIsUnansweredByMessage) {
  Exchange x;
  EXPECT_EQ(x.make_call(true), Way::Line);
  EXPECT_EQ(x.make_call(true), Way::Line) << "calls on the line do not hold up one another";
  EXPECT_EQ(x.make_call(false), Way::Wait);
  EXPECT_EQ(x.make_call(true), Way::Wait) << "a call overtook one that waits";
  x.app_takes_from_line();
  EXPECT_TRUE(x.by_message.empty()) << "a waiting call went while the line still had one";
  x.app_takes_from_line();
  EXPECT_EQ(x.by_message, (std::deque<int>{3, 4}));
  EXPECT_EQ(x.make_call(true), Way::Message) << "the line overtook calls by message";
  x.app_takes_message();
  x.app_takes_message();
  EXPECT_EQ(x.make_call(true), Way::Message) << "the line overtook a call by message";
  x.app_takes_message();
  x.app_takes_message();
  EXPECT_EQ(x.make_call(true), Way::Line);
  EXPECT_EQ(x.make_call(false), Way::Wait);
  EXPECT_EQ(x.arrived, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// The line serves one document: another's calls go by message at once and
// count for nothing, a new document starts afresh, and a window object the
// engine kept for the next document is the same document.
TEST(CallOrder, CallsOfOtherDocumentsAndTheNextDocument) {
  Order order;
  EXPECT_EQ(order.way(1, true), Way::Message) << "a line that serves no document took a call";
  EXPECT_EQ(order.sent_by_message(1), 0u);
  order.serve(1);
  order.sent_over_line(1, 1);
  EXPECT_EQ(order.way(2, true), Way::Message) << "a frame's own document waited for main's";
  EXPECT_EQ(order.way(0, true), Way::Message);
  EXPECT_EQ(order.sent_by_message(2), 0u);
  order.message_answered(2);

  auto ended = order.line_ended();
  EXPECT_EQ(ended.lost, std::vector<int>{1});
  EXPECT_EQ(order.sent_by_message(1), 1u);
  EXPECT_EQ(order.way(1, true), Way::Message);
  order.serve(1);  // the same window object, loaded again
  EXPECT_EQ(order.way(1, true), Way::Message) << "the same document forgot its call by message";
  order.serve(3);
  EXPECT_EQ(order.way(3, true), Way::Line) << "the new document waits for the last one's call";
  EXPECT_EQ(order.sent_by_message(3), 3u);
  order.message_answered(1);  // the last document's answer comes late
  EXPECT_EQ(order.way(3, true), Way::Message) << "the last document's answer counted for the new one";
  order.message_answered(3);
  EXPECT_EQ(order.way(3, true), Way::Line);
}

TEST(CallOrder, TheEndOfTheLine) {
  Order order;
  order.serve(5);
  order.sent_over_line(9, 9);
  order.sent_over_line(10, 10);
  order.wait(11);
  order.wait(12);
  auto stray = order.line_answered(99);
  EXPECT_EQ(stray.call, std::nullopt);
  EXPECT_TRUE(stray.to_send.empty());
  auto ended = order.line_ended();
  EXPECT_EQ(ended.lost, (std::vector<int>{9, 10}));
  EXPECT_EQ(ended.to_send, (std::vector<int>{11, 12}));
  EXPECT_EQ(order.line_answered(9).call, std::nullopt) << "an answer after the end found its call";
  // The two released calls are unanswered by message: the next one follows them.
  EXPECT_EQ(order.way(5, true), Way::Message);
  order.message_answered(5);
  EXPECT_EQ(order.way(5, true), Way::Message);
  order.message_answered(5);
  EXPECT_EQ(order.way(5, true), Way::Line);

  // A page that goes sends nothing that waited.
  order.sent_over_line(13, 13);
  order.wait(14);
  order.forget_waiting();
  EXPECT_TRUE(order.line_ended().to_send.empty());
}

}  // namespace
}  // namespace selka::backends::gtk::extension
