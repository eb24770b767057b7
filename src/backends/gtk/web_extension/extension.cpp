// The web-process side of the command bridge. WebKit loads this library into
// every web process. For each frame whose window object is (re)created it
// installs the page API, bound to that frame and that document: every call
// carries the address of the document that made it, as the document read
// when its page API was installed, so the app's permission check sees the
// caller's origin and not the top-level page's nor the next document's; a
// call through a function whose document the frame no longer shows is
// refused here.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "backends/gtk/bridge_protocol.hpp"
#include "backends/gtk/line_protocol.hpp"
#include "glib/gobject_ptr.hpp"
#include "backends/gtk/web_extension/call_order.hpp"
#include "backends/gtk/web_extension/page_api.hpp"

namespace {

namespace protocol = selka::backends::gtk::protocol;
namespace line = selka::backends::gtk::line;
using selka::glib::add_ref;
using selka::glib::adopt_ref;
using selka::glib::BytesPtr;
using selka::glib::ErrorPtr;
using selka::glib::ObjectRef;
using selka::glib::out_ptr;

// Each window object a frame gets is a document of its own, numbered once
// for the whole process: no two frames' documents share a number, and no
// number comes back (0 is none). The frame keeps the record of the
// document it shows now.
using selka::backends::gtk::extension::Document;
constexpr char kDocumentKey[] = "selka-document";
Document last_document = 0;

// A document's number and its address. The address is read once, when the
// document's page API is installed, and every call of the document carries
// it: a frame's own address moves to the next document as soon as that
// one's load commits, while the document that is going away still runs
// (its unload handlers, its timers), and no call of it may carry the next
// one's address.
struct DocumentRecord {
  Document number = 0;
  std::string uri;
};
using DocumentPtr = std::shared_ptr<DocumentRecord>;

const DocumentRecord* record_of(WebKitFrame* frame) {
  auto* held = static_cast<DocumentPtr*>(g_object_get_data(G_OBJECT(frame), kDocumentKey));
  return held ? held->get() : nullptr;
}

void show_document(WebKitFrame* frame, DocumentPtr record) {
  g_object_set_data_full(G_OBJECT(frame), kDocumentKey, new DocumentPtr(std::move(record)),
                         [](gpointer data) { delete static_cast<DocumentPtr*>(data); });
}

// The address of the document a new window object belongs to, as the
// document itself has it. Read before any script of the document has run,
// so nothing of the page's can stand in for it. It is not the frame's
// address: a window object first used after the frame's next load has
// committed, but before that load's document replaced it, still belongs to
// the document that is going away.
std::string document_address(JSCContext* ctx) {
  const auto url = selka::glib::adopt_ref(jsc_context_evaluate(ctx, "document.URL", -1));
  std::string out;
  if (url && jsc_value_is_string(url.get())) {
    const selka::glib::CharPtr text(jsc_value_to_string(url.get()));
    if (text) out = text.get();
  }
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
  return out;
}

// The empty document a frame is made with, before its first load.
bool is_initial_empty(const DocumentRecord& record) { return record.uri.empty() || record.uri == "about:blank"; }

// A page may keep a function of a frame's document after the frame has gone
// on to another (an empty frame it made and sent to a trusted address): the
// frame's address is then that other document's, and no call may carry it.
constexpr char kDocumentGone[] = "the calling document is no longer shown in its frame";

// The frame and page a post function belongs to, and the document it was
// made for. Weak: a frame that is gone answers its late calls with an error
// instead of keeping the page alive.
struct FrameBinding {
  GWeakRef page;
  GWeakRef frame;
  DocumentPtr document;
};

void free_binding(gpointer data) {
  auto* b = static_cast<FrameBinding*>(data);
  g_weak_ref_clear(&b->page);
  g_weak_ref_clear(&b->frame);
  delete b;
}

// One call in flight: its number and the page's settle function, which
// answers it. The page passes the same function with every call, so its
// wrapper is made once per frame; the call's promise callbacks stay in the
// page.
struct PendingCall {
  double id;
  ObjectRef<JSCValue> settle;
  // Sent by message: the document whose count of such calls it is in
  // (CallOrder::sent_by_message; 0: none).
  Document counted_for = 0;
};

void clear_exception(JSCValue* value) {
  JSCContext* ctx = jsc_value_get_context(value);
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
}

void settle(const PendingCall& call, bool ok, const char* text, bool is_json) {
  const auto result = adopt_ref(jsc_value_function_call(call.settle.get(), G_TYPE_DOUBLE, call.id, G_TYPE_BOOLEAN,
                                                         ok ? TRUE : FALSE, G_TYPE_STRING, text, G_TYPE_BOOLEAN,
                                                         is_json ? TRUE : FALSE, G_TYPE_NONE));
  clear_exception(call.settle.get());
}

void reject_with_text(const PendingCall& call, const char* text) { settle(call, false, text, false); }

void on_reply(GObject* source, GAsyncResult* result, gpointer data);

// Sends one call to the app as a message; `body` is a floating "ay" value
// that the call's parameters take.
void send_by_message(WebKitWebPage* page, const char* command, const char* kind, const char* uri, GVariant* body,
                     std::unique_ptr<PendingCall> call) {
  // Floating variants: the message takes the parameters, the parameters
  // their members. Made member by member, without a format to parse.
  GVariant* members[] = {g_variant_new_string(command ? command : ""), g_variant_new_string(uri ? uri : ""),
                         g_variant_new_string(kind), body};
  GVariant* params = g_variant_new_tuple(members, G_N_ELEMENTS(members));
  WebKitUserMessage* message = webkit_user_message_new(protocol::kCallMessage, params);  // floating, sunk by the send
  // The call travels with the message; on_reply takes it back.
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call.release());
}

// A call by message that waits for its turn (CallOrder::Way::Wait), with
// what it is sent with.
struct HeldCall {
  std::string command, kind, uri, body;
  std::unique_ptr<PendingCall> call;
};

using LineOrder = selka::backends::gtk::extension::CallOrder<PendingCall, HeldCall>;

// The main frame's event dispatcher, kept on its page until the next
// document replaces it.
constexpr char kDispatcherKey[] = "selka-event-dispatcher";

void dispatch_event(JSCValue* dispatcher, const char* event, const char* payload) {
  (void)adopt_ref(jsc_value_function_call(dispatcher, G_TYPE_STRING, event, G_TYPE_STRING, payload, G_TYPE_NONE));
  clear_exception(dispatcher);
}

// The page's line to the app, when the app gave its current document one: a
// socket read and written on this thread. The app's events come in over it,
// and the page's calls of the commands the app named go out over it, past
// the engine's messages and the app's main thread. It serves one document:
// the next main-frame document drops it before any of its scripts run.
constexpr char kLineKey[] = "selka-line";
// Larger bodies take the message way, which gives the same answers.
constexpr std::size_t kLineBodyLimit = 1024 * 1024;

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
  bool takes(const char* command, const char* kind, std::size_t body_size) const {
    return open() && command && std::find(commands.begin(), commands.end(), command) != commands.end() &&
           std::strcmp(kind, protocol::kBodyJson) == 0 && body_size <= kLineBodyLimit;
  }

  // `from` is the source whose callback is running, which GLib removes
  // itself once it answers G_SOURCE_REMOVE. Calls in flight are rejected
  // only while their document lives; a new document's drop leaves them to
  // the old one, which nobody hears any more.
  void drop(bool reject_calls, guint from = 0) {
    if (in_source && in_source != from) g_source_remove(in_source);
    if (out_source && out_source != from) g_source_remove(out_source);
    in_source = out_source = 0;
    if (fd >= 0) ::close(fd);
    fd = -1;
    in.clear();
    out.clear();
    commands.clear();
    auto ended = order.line_ended();
    send_released(std::move(ended.to_send));
    if (reject_calls)
      for (auto& call : ended.lost) reject_with_text(call, "the app did not answer the call");
  }

  // Calls whose turn came, in order.
  void send_released(std::vector<HeldCall> calls) {
    for (HeldCall& h : calls) {
      h.call->counted_for = order.document();
      send_by_message(page, h.command.c_str(), h.kind.c_str(), h.uri.c_str(),
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, h.body.data(), h.body.size(), 1),
                      std::move(h.call));
    }
  }
};

Line* line_of(WebKitWebPage* page) { return static_cast<Line*>(g_object_get_data(G_OBJECT(page), kLineKey)); }

gboolean on_line_writable(gint fd, GIOCondition, gpointer data);

// Writes what the socket takes now; the rest waits for room, in order.
// False when the app's end is gone.
bool write_out(Line& l) {
  while (!l.out.empty()) {
    const ssize_t n = ::send(l.fd, l.out.data(), l.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      l.out.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!l.out_source) l.out_source = g_unix_fd_add(l.fd, G_IO_OUT, on_line_writable, &l);
      return true;
    } else {
      return false;
    }
  }
  return true;
}

gboolean on_line_writable(gint, GIOCondition, gpointer data) {
  auto& l = *static_cast<Line*>(data);
  const guint self = std::exchange(l.out_source, 0);
  if (!write_out(l)) l.drop(true, self);
  return G_SOURCE_REMOVE;  // write_out armed a new watch if it still waits
}

// One frame from the app. False when the frame is not one the app sends.
bool take_line_frame(Line& l, const line::Frame& frame) {
  if (const auto* event = std::get_if<line::Event>(&frame)) {
    auto* dispatcher = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(l.page), kDispatcherKey));
    if (dispatcher) dispatch_event(dispatcher, event->name.c_str(), event->payload_json.c_str());
    return true;
  }
  if (const auto* reply = std::get_if<line::Reply>(&frame)) {
    auto answered = l.order.line_answered(reply->number);
    l.send_released(std::move(answered.to_send));
    if (answered.call) settle(*answered.call, reply->resolved, reply->value_json.c_str(), true);
    return true;
  }
  return false;
}

gboolean on_line_readable(gint fd, GIOCondition, gpointer data) {
  auto& l = *static_cast<Line*>(data);
  const guint self = l.in_source;
  char chunk[16 * 1024];
  bool ended = false;  // what came before the end is still taken
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      l.in.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  // A page listener may navigate, or the page may drop the line: each frame
  // is taken only while the line it came on is still the page's.
  const Document document = l.order.document();
  std::size_t used = 0;
  while (l.fd == fd && l.order.document() == document) {
    line::Taken t = line::take_frame(std::string_view(l.in).substr(used));
    if (t.state == line::Taken::State::Incomplete) break;
    used += t.used;
    if (t.state == line::Taken::State::Broken || !take_line_frame(l, t.frame)) {
      l.drop(true, self);
      return G_SOURCE_REMOVE;
    }
  }
  if (l.fd != fd) return l.in_source == self ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  if (ended) {
    l.drop(true, self);  // the app's end closed
    return G_SOURCE_REMOVE;
  }
  l.in.erase(0, used);
  return G_SOURCE_CONTINUE;
}

// The app's answer to a line request made for document `document`.
struct LineAsk {
  GWeakRef page;
  Document document;
};

void on_line_reply(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<LineAsk> ask(static_cast<LineAsk*>(data));
  const auto page = adopt_ref(static_cast<WebKitWebPage*>(g_weak_ref_get(&ask->page)));
  g_weak_ref_clear(&ask->page);
  const auto reply =
      adopt_ref(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
  if (!page || !reply) return;
  Line* l = line_of(page.get());
  // The reply's descriptors are closed with the reply unless taken here.
  if (!l || l->order.document() != ask->document || l->open()) return;
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply.get());
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(line::kLineReplySignature)) || !fds ||
      g_unix_fd_list_get_length(fds) < 1)
    return;
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  GVariantIter* names = nullptr;
  g_variant_get(params, "(as)", &names);
  const char* command = nullptr;
  while (g_variant_iter_next(names, "&s", &command)) l->commands.emplace_back(command);
  g_variant_iter_free(names);
  l->fd = fd;
  l->in_source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_line_readable, l);
}

// A main-frame load: the last document's line goes, and `document` asks the
// app for its own, naming its address. `same` when the load kept the window
// object, whose functions' calls are still awaited.
void renew_line(WebKitWebPage* page, const DocumentRecord& document, bool same) {
  Line* l = line_of(page);
  if (!l) return;
  l->drop(same);
  l->order.serve(document.number);
  auto* ask = new LineAsk;
  g_weak_ref_init(&ask->page, page);
  ask->document = document.number;
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(line::kLineMessage, g_variant_new("(s)", document.uri.c_str())), nullptr,
      on_line_reply, ask);
}

// Sends the call over the page's line as its next frame; the app judges it
// by the origin of the document the line was opened for. False when it does
// not go (the frame would be longer than a line takes, or the app's end is
// gone): `call` is then still the caller's.
bool send_over_line(Line& l, const char* command, std::string_view body, std::unique_ptr<PendingCall>& call) {
  // One longer than the line takes would end the line for good.
  std::string frame = line::call_frame(l.next_call, command, body);
  if (!line::fits(frame)) return false;
  const std::uint64_t number = l.next_call++;
  const bool was_waiting = !l.out.empty();
  l.out += frame;
  if (!was_waiting && !write_out(l)) {
    // Nothing whole reached the app, which takes no part of a frame as a call.
    l.drop(true);
    return false;
  }
  l.order.sent_over_line(number, std::move(*call));
  call.reset();
  return true;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  // The call handed over by post().
  const std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  if (Line* l = line_of(WEBKIT_WEB_PAGE(source))) l->order.message_answered(call->counted_for);
  ErrorPtr error;
  const auto reply =
      adopt_ref(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, out_ptr(error)));
  if (!reply) {
    reject_with_text(*call, error ? error->message : "the app did not answer the call");
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kReplySignature))) {
    reject_with_text(*call, "the app sent a malformed answer");
    return;
  }
  gboolean ok = FALSE;
  const char* json = nullptr;
  g_variant_get(params, "(b&s)", &ok, &json);
  settle(*call, ok, json, true);
}

BytesPtr body_bytes(const char* kind, JSCValue* body, const char** error) {
  if (std::strcmp(kind, protocol::kBodyJson) == 0) {
    if (!jsc_value_is_string(body)) {
      *error = "invalid arguments: expected JSON text";
      return nullptr;
    }
    return BytesPtr(jsc_value_to_string_as_bytes(body));
  }
  if (std::strcmp(kind, protocol::kBodyBytes) == 0) {
    if (!jsc_value_is_typed_array(body)) {
      *error = "invalid arguments: expected a byte array";
      return nullptr;
    }
    gsize length = 0;
    gpointer data = jsc_value_typed_array_get_data(body, &length);
    gsize size = jsc_value_typed_array_get_size(body);
    return BytesPtr(g_bytes_new(data, size));
  }
  *error = "invalid arguments: unknown body kind";
  return nullptr;
}

// Sends one call to the app from the frame it was made in: over the page's
// line when it may take it, else as a message. `bytes`, when given, holds
// `body` and is shared with the message instead of copied.
void send_call(FrameBinding* binding, const char* command, const char* kind, std::string_view body, GBytes* bytes,
               std::unique_ptr<PendingCall> call) {
  const auto page = adopt_ref(static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page)));
  const auto frame = adopt_ref(static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame)));
  if (!page || !frame) {
    reject_with_text(*call, "the calling frame is gone");
    return;
  }
  if (record_of(frame.get()) != binding->document.get()) {
    reject_with_text(*call, kDocumentGone);
    return;
  }
  const Document document = binding->document->number;
  const char* uri = binding->document->uri.c_str();
  if (Line* l = line_of(page.get())) {
    using Way = LineOrder::Way;
    Way way = l->order.way(document, l->takes(command, kind, body.size()));
    if (way == Way::Line) {
      if (send_over_line(*l, command, body, call)) return;
      way = l->order.way(document, false);
    }
    if (way == Way::Wait) {
      l->order.wait(HeldCall{command ? command : "", kind, uri, std::string(body), std::move(call)});
      return;
    }
    call->counted_for = l->order.sent_by_message(document);
  }
  send_by_message(page.get(), command, kind, uri,
                  bytes ? g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE)
                        : g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, body.data(), body.size(), 1),
                  std::move(call));
}

// The native post function: (command, kind, body, call number, settle).
void post(const char* command, const char* kind, JSCValue* body, double id, JSCValue* settle_fn, gpointer data) {
  if (!settle_fn || !jsc_value_is_function(settle_fn)) return;
  auto call = std::make_unique<PendingCall>(PendingCall{id, add_ref(settle_fn)});
  const char* error = nullptr;
  BytesPtr bytes = body_bytes(kind ? kind : "", body, &error);
  if (!bytes) {
    reject_with_text(*call, error);
    return;
  }
  gsize size = 0;
  const auto* data_bytes = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  send_call(static_cast<FrameBinding*>(data), command, kind, std::string_view(data_bytes ? data_bytes : "", size),
            bytes.get(), std::move(call));
}

// The same for JSON text that the page API itself wrote (no NUL in it):
// taken as UTF-8 text straight from the engine, without a value object.
void post_json(const char* command, const char* text, double id, JSCValue* settle_fn, gpointer data) {
  if (!settle_fn || !jsc_value_is_function(settle_fn)) return;
  auto call = std::make_unique<PendingCall>(PendingCall{id, add_ref(settle_fn)});
  send_call(static_cast<FrameBinding*>(data), command, protocol::kBodyJson, text ? text : "", nullptr,
            std::move(call));
}

// Events from the app: each goes to the page API's dispatcher as two plain
// values, with no script for the engine to compile.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, protocol::kEventsMessage) != 0) return FALSE;
  auto* dispatcher = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kDispatcherKey));
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!dispatcher || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kEventsSignature)))
    return TRUE;
  GVariantIter iter;
  g_variant_iter_init(&iter, params);
  const char* event = nullptr;
  const char* payload = nullptr;
  // A null string argument reaches the script as null: an event without payload.
  while (g_variant_iter_next(&iter, "(&sm&s)", &event, &payload)) dispatch_event(dispatcher, event, payload);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  auto* l = new Line;
  l->page = page;
  g_object_set_data_full(G_OBJECT(page), kLineKey, l, [](gpointer data) {
    auto* l = static_cast<Line*>(data);
    l->order.forget_waiting();  // the page is going: nothing can be sent for it
    l->drop(false);
    delete l;
  });
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const auto ctx = adopt_ref(webkit_frame_get_js_context_for_script_world(frame, world));
  const bool main_frame = webkit_frame_is_main_frame(frame);
  // The engine keeps a frame's empty first window object for the frame's
  // next document when that is of the same origin, and reports it cleared
  // all the same: it keeps its number and its page API, and the functions
  // its scripts hold stay good. Its address becomes the loaded document's,
  // which the engine has checked to be of the empty one's origin; the
  // frame's address is the loader's own, which no script can change. A new
  // window object has no page API yet (the API cannot be taken off a
  // window).
  const auto present = adopt_ref(jsc_context_get_value(ctx.get(), "selka"));
  if (auto* held = static_cast<DocumentPtr*>(g_object_get_data(G_OBJECT(frame), kDocumentKey));
      held && present && jsc_value_is_object(present.get())) {
    DocumentRecord& kept = **held;
    if (is_initial_empty(kept)) {
      const char* uri = webkit_frame_get_uri(frame);
      kept.uri = uri ? uri : "";
    }
    if (main_frame) renew_line(page, kept, true);
    return;
  }
  auto document = std::make_shared<DocumentRecord>(DocumentRecord{++last_document, document_address(ctx.get())});
  show_document(frame, document);
  // Before anything of the new document runs, the last one's line is gone.
  if (main_frame) renew_line(page, *document, false);
  auto bind = [&] {
    auto* binding = new FrameBinding;
    g_weak_ref_init(&binding->page, page);
    g_weak_ref_init(&binding->frame, frame);
    binding->document = document;
    return binding;
  };
  const auto post_fn = adopt_ref(jsc_value_new_function(ctx.get(), nullptr, G_CALLBACK(post), bind(), free_binding,
                                                       G_TYPE_NONE, 5, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE,
                                                       G_TYPE_DOUBLE, JSC_TYPE_VALUE));
  const auto post_json_fn =
      adopt_ref(jsc_value_new_function(ctx.get(), nullptr, G_CALLBACK(post_json), bind(), free_binding, G_TYPE_NONE, 4,
                                       G_TYPE_STRING, G_TYPE_STRING, G_TYPE_DOUBLE, JSC_TYPE_VALUE));
  const auto installer = adopt_ref(jsc_context_evaluate_with_source_uri(
      ctx.get(), selka::backends::gtk::extension::kPageApiScript, -1, "selka:page-api.js", 1));
  // A new document's events wait for its own dispatcher, not the last one's.
  if (main_frame) g_object_set_data(G_OBJECT(page), kDispatcherKey, nullptr);
  if (installer && jsc_value_is_function(installer.get())) {
    auto dispatcher = adopt_ref(jsc_value_function_call(installer.get(), JSC_TYPE_VALUE, post_fn.get(),
                                                        JSC_TYPE_VALUE, post_json_fn.get(), G_TYPE_NONE));
    if (main_frame && dispatcher && jsc_value_is_function(dispatcher.get()))
      g_object_set_data_full(G_OBJECT(page), kDispatcherKey, dispatcher.release(), g_object_unref);
  }
  if (jsc_context_get_exception(ctx.get())) jsc_context_clear_exception(ctx.get());
  if (!main_frame) {
    const auto media = adopt_ref(jsc_context_evaluate_with_source_uri(
        ctx.get(), selka::backends::gtk::extension::kForeignFrameMediaScript, -1, "selka:frame-media.js", 1));
    if (media && jsc_value_is_function(media.get()))
      (void)adopt_ref(jsc_value_function_call(media.get(), G_TYPE_NONE));
    if (jsc_context_get_exception(ctx.get())) jsc_context_clear_exception(ctx.get());
  }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
