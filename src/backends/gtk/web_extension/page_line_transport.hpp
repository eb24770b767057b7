// The web-process end of a page's line to the app: the socket the app hands
// the page for its main frame's document, read and written on the web
// process's main thread. What travels over it is line_protocol.hpp's; how a
// document's calls share it with the engine's messages is call_order.hpp's.
// The calls themselves, the messages and the page's listeners are the page
// API's (extension.cpp), which the line hands its answers and events to.
#pragma once

#include <webkit2/webkit-web-extension.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/gtk/web_extension/call_order.hpp"
#include "glib/gobject_ptr.hpp"

namespace selka::backends::gtk::extension {

// One call in flight: its number and the page's settle function, which
// answers it. The page passes the same function with every call, so its
// wrapper is made once per frame; the call's promise callbacks stay in the
// page.
struct PendingCall {
  double id;
  glib::ObjectRef<JSCValue> settle;
  // Sent by message: the document whose count of such calls it is in
  // (CallOrder::sent_by_message; 0: none).
  Document counted_for = 0;
};

// A call by message that waits for its turn (CallOrder::Way::Wait), with
// what it is sent with.
struct HeldCall {
  std::string command, kind, uri, body;
  std::unique_ptr<PendingCall> call;
};

using LineOrder = CallOrder<PendingCall, HeldCall>;

// ---- the page API's, which the line hands its answers and events to ----

// Answers the call in the page: with JSON text from the app, or with a plain
// text when it failed before it got there (`is_json` false).
void settle(const PendingCall& call, bool ok, const char* text, bool is_json);
void reject_with_text(const PendingCall& call, const char* text);

// Sends one call to the app as a message; `body` is a floating "ay" value
// that the call's parameters take.
void send_by_message(WebKitWebPage* page, std::string_view command, const char* kind, const char* uri, GVariant* body,
                     std::unique_ptr<PendingCall> call);

// An event from the app for the listeners of the page's main-frame document,
// once that document has its page API.
void hear_event(WebKitWebPage* page, const char* name, const char* payload_json);

// ---- the line ----

// The page's line to the app, when the app gave its current document one. The
// app's events come in over it, and the page's calls of the commands the app
// named go out over it, past the engine's messages and the app's main thread.
// It serves one document: the next main-frame document drops it before any
// of its scripts run. Every page has one, open or not, as its data.
struct Line {
  WebKitWebPage* page = nullptr;  // the line lives as the page's data
  int fd = -1;
  guint in_source = 0;
  guint out_source = 0;
  std::vector<std::string> commands;
  std::string in, out;
  std::uint64_t next_call = 1;
  // The main frame's document, which the line serves, and its calls.
  LineOrder order;

  bool open() const { return fd >= 0; }
  // Whether the open line would carry this call: a command the app named,
  // a JSON body not over the line's limit.
  bool takes(std::string_view command, const char* kind, std::size_t body_size) const;

  // `from` is the source whose callback is running, which GLib removes
  // itself once it answers G_SOURCE_REMOVE. Calls in flight are rejected
  // only while their document lives; a new document's drop leaves them to
  // the old one, which nobody hears any more.
  void drop(bool reject_calls, guint from = 0);

  // Calls whose turn came, in order.
  void send_released(std::vector<HeldCall> calls);
};

// A new page's line, not open yet; it goes with the page.
void give_line(WebKitWebPage* page);

Line* line_of(WebKitWebPage* page);

// A main-frame load: the last document's line goes, and `document` asks the
// app for its own, naming its address `uri`. `same` when the load kept the
// window object, whose functions' calls are still awaited.
void renew_line(WebKitWebPage* page, Document document, const std::string& uri, bool same);

// Sends the call over the page's line as its next frame; the app judges it
// by the origin of the document the line was opened for. False when it does
// not go (the frame would be longer than a line takes, or the app's end is
// gone): `call` is then still the caller's.
bool send_over_line(Line& l, std::string_view command, std::string_view body, std::unique_ptr<PendingCall>& call);

}  // namespace selka::backends::gtk::extension
