#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>

#include "backends/gtk/gtk_window.hpp"
#include "backends/gtk/line_protocol.hpp"
#include "backends/gtk/menu.hpp"
#include "backends/gtk/page_line.hpp"
#include "support/patience.hpp"
#include "support/temp_home.hpp"

namespace selka::backends::gtk {
namespace {

namespace fs = std::filesystem;

// The shell's one accelerator reading, as GDK keys and modifiers.
TEST(Accelerators, ModifiersAndKeys) {
  struct Case {
    const char* text;
    guint key;
    int modifiers;
  };
  const Case good[] = {
      {"CmdOrCtrl+,", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"Cmd+,", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"Ctrl+Shift+Q", GDK_KEY_q, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"commandorcontrol+h", GDK_KEY_h, GDK_CONTROL_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
      {"Super+Enter", GDK_KEY_Return, GDK_SUPER_MASK},
      {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"F12", GDK_KEY_F12, 0},
  };
  for (const auto& c : good) {
    auto a = gdk_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->key, c.key) << c.text;
    EXPECT_EQ(static_cast<int>(a->modifiers), c.modifiers) << c.text;
  }
  EXPECT_EQ(gdk_accelerator("Hyper+,").error(), "invalid accelerator `Hyper+,`: unknown modifier `Hyper`");
  EXPECT_EQ(gdk_accelerator("Ctrl+").error(), "invalid accelerator `Ctrl+`: no key");
  EXPECT_EQ(gdk_accelerator("Ctrl+F99").error(), "invalid accelerator `Ctrl+F99`: unknown key `F99`");
  EXPECT_FALSE(gdk_accelerator(""));
}

// The engine's errors of a failed load, as the program tells them apart:
// only what says the address could not be reached counts as the network.
TEST(LoadFailures, TheEnginesErrorsInTheProgramsWords) {
  struct Case {
    GQuark domain;
    int code;
    shell::LoadFailureKind kind;
  };
  const Case cases[] = {
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, shell::LoadFailureKind::Network},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, shell::LoadFailureKind::Network},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, shell::LoadFailureKind::Network},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, shell::LoadFailureKind::Network},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, shell::LoadFailureKind::Network},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, shell::LoadFailureKind::Network},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, shell::LoadFailureKind::Cancelled},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, shell::LoadFailureKind::Network},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, shell::LoadFailureKind::Network},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, shell::LoadFailureKind::Cancelled},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, shell::LoadFailureKind::Other},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, shell::LoadFailureKind::Other},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, shell::LoadFailureKind::Policy},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, shell::LoadFailureKind::Policy},
      {WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_FAILED, shell::LoadFailureKind::Plugin},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, shell::LoadFailureKind::Other},
      {g_quark_from_static_string("some-other-error"), 1, shell::LoadFailureKind::Other},
  };
  for (const auto& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, "test");
    EXPECT_EQ(load_failure_kind(error), c.kind) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
  EXPECT_EQ(load_failure_kind(nullptr), shell::LoadFailureKind::Other);
}

// ---- what a page line carries ------------------------------------------------

// Every kind comes back as it went, NULs and all, whether the bytes arrive
// at once, one by one, or several frames together.
TEST(LineFrames, RoundTripsWholeSplitAndBackToBack) {
  const std::string nul("a\0b", 3);
  const std::string stream = line::event_frame("mcp-request", R"({"id":1})") +
                             line::call_frame(7, "mcp_response", nul) +
                             line::reply_frame(7, true, "null") + line::reply_frame(0xfffffffffffffffeull, false, "");
  auto check = [&](const std::vector<line::Frame>& got) {
    ASSERT_EQ(got.size(), 4u);
    const auto* event = std::get_if<line::Event>(&got[0]);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "mcp-request");
    EXPECT_EQ(event->payload_json, R"({"id":1})");
    const auto* call = std::get_if<line::Call>(&got[1]);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->number, 7u);
    EXPECT_EQ(call->command, "mcp_response");
    EXPECT_EQ(call->body_json, nul);
    const auto* resolved = std::get_if<line::Reply>(&got[2]);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->number, 7u);
    EXPECT_TRUE(resolved->resolved);
    EXPECT_EQ(resolved->value_json, "null");
    const auto* rejected = std::get_if<line::Reply>(&got[3]);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->number, 0xfffffffffffffffeull);
    EXPECT_FALSE(rejected->resolved);
    EXPECT_EQ(rejected->value_json, "");
  };
  for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{5}}) {
    std::string buffer;
    std::vector<line::Frame> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      buffer += stream.substr(at, step);
      for (;;) {
        line::Taken t = line::take_frame(buffer);
        if (t.state == line::Taken::State::Incomplete) break;
        ASSERT_EQ(t.state, line::Taken::State::Whole) << "step " << step;
        got.push_back(std::move(t.frame));
        buffer.erase(0, t.used);
      }
    }
    EXPECT_TRUE(buffer.empty()) << "step " << step;
    check(got);
  }
}

TEST(LineFrames, BrokenFramesAreRefused) {
  auto framed = [](std::string body) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
    return out + body;
  };
  const std::string reply = line::reply_frame(1, true, "x");
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty frame", std::string(4, '\0')},
      {"longer than any frame may be", std::string("\xff\xff\xff\x7f", 4)},
      {"unknown kind", framed("Z")},
      {"a text longer than its frame", framed(std::string("E\x09\0\0\0abc", 8))},
      {"bytes after the last field", framed(reply.substr(4) + "!")},
      {"an answer neither resolved nor rejected", framed(reply.substr(4, 9) + "\x02" + reply.substr(14))},
      {"a number cut short", framed(std::string("R\x01\x02", 3))},
  };
  for (const Case& c : cases) EXPECT_EQ(line::take_frame(c.bytes).state, line::Taken::State::Broken) << c.name;
  EXPECT_EQ(line::take_frame(reply.substr(0, reply.size() - 1)).state, line::Taken::State::Incomplete);
}

// ---- the app's end of a line -------------------------------------------------

// The app's end of a line on a socket pair, read on a lane of its own; the
// test holds the document's end.
class LineEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    document_ = pair[1];
    line_ = open_page_line({}, "main", "selka-test://app", lane_, pair[0]);
    runner_ = std::thread([this] { lane_.run(); });
  }
  void TearDown() override {
    line_->close();
    lane_.stop();
    runner_.join();
    line_.reset();
    ::close(document_);
  }

  // Reads the document's end until the line ends or `bytes` have come; the
  // bytes read. Generous for a loaded machine: the limit only keeps a broken
  // build from hanging.
  std::size_t read_document(std::size_t bytes, bool* ended) {
    std::size_t got = 0;
    char chunk[64 * 1024];
    *ended = false;
    while (got < bytes) {
      pollfd p{document_, POLLIN, 0};
      if (::poll(&p, 1, selka::testing::kPatienceMs) <= 0) break;
      const ssize_t n = ::read(document_, chunk, sizeof chunk);
      if (n <= 0) {
        *ended = n == 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  boost::asio::io_context lane_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{lane_.get_executor()};
  std::thread runner_;
  int document_ = -1;
  std::shared_ptr<shell::PageLine> line_;
};

// An agent's request at the largest size a page event has.
const std::string kLargePayload = "\"" + std::string(2 * 1024 * 1024 - 2, 'x') + "\"";
const std::size_t kLargeFrame = line::event_frame("mcp-request", kLargePayload).size();

// A document that stops reading: what waits for it stays within the limit,
// the send past it ends the line, and the document reads what reached its
// end before the end, never a part of what waited.
TEST_F(LineEnd, WhatWaitsForADocumentThatDoesNotReadIsBounded) {
  std::size_t accepted = 0;
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) {
    if (line_->send_event("mcp-request", kLargePayload)) accepted += kLargeFrame;
    else refused = true;
  }
  ASSERT_TRUE(refused) << accepted << " bytes waited for the document";
  EXPECT_FALSE(line_->send_event("mcp-request", "1")) << "an ended line took an event";
  bool ended = false;
  const std::size_t delivered = read_document(SIZE_MAX, &ended);
  EXPECT_TRUE(ended) << "the document's end did not see the line end";
  EXPECT_LE(delivered, accepted);
  EXPECT_LE(accepted - delivered, kLineWaitingLimit);
}

// The limit is on what waits, not on what a line carries: a document that
// keeps reading gets every event, many times the limit in all.
TEST_F(LineEnd, ADocumentThatReadsGetsEverything) {
  constexpr int kEvents = 32;
  std::atomic<std::size_t> got{0};
  std::thread reader([&] {
    char chunk[64 * 1024];
    while (got < kEvents * kLargeFrame) {
      pollfd p{document_, POLLIN, 0};
      if (::poll(&p, 1, selka::testing::kPatienceMs) <= 0) return;
      const ssize_t n = ::read(document_, chunk, sizeof chunk);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
  });
  int accepted = 0;
  for (int i = 0; i < kEvents; ++i) {
    accepted += line_->send_event("mcp-request", kLargePayload) ? 1 : 0;
    // The next goes once this one has come: nothing piles up.
    (void)selka::testing::eventually([&] { return got >= (i + 1) * kLargeFrame; });
  }
  reader.join();
  EXPECT_EQ(accepted, kEvents);
  EXPECT_EQ(got.load(), kEvents * kLargeFrame);
  EXPECT_TRUE(line_->send_event("mcp-request", "1"));
}

}  // namespace
}  // namespace selka::backends::gtk
