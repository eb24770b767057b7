// The web-process side of the command bridge. WebKit loads this library into
// every web process. For each frame whose window object is (re)created it
// installs the page API, bound to that frame and that document: every call
// carries the address of the document that made it, as the document read
// when its page API was installed, so the app's permission check sees the
// caller's origin and not the top-level page's nor the next document's; a
// call through a function whose document the frame no longer shows is
// refused here. A main-frame document's line to the app, which carries its
// events and some of its calls, is page_line_transport.cpp's.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backends/gtk/bridge_protocol.hpp"
#include "glib/gobject_ptr.hpp"
#include "backends/gtk/web_extension/call_order.hpp"
#include "backends/gtk/web_extension/page_api.hpp"
#include "backends/gtk/web_extension/page_line_transport.hpp"

namespace selka::backends::gtk::extension {
namespace {

using glib::add_ref;
using glib::adopt_ref;
using glib::BytesPtr;
using glib::ErrorPtr;
using glib::out_ptr;

// Each window object a frame gets is a document of its own, numbered once
// for the whole process: no two frames' documents share a number, and no
// number comes back (0 is none). The frame keeps the record of the
// document it shows now.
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
  const auto url = adopt_ref(jsc_context_evaluate(ctx, "document.URL", -1));
  std::string out;
  if (url && jsc_value_is_string(url.get())) {
    const glib::CharPtr text(jsc_value_to_string(url.get()));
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

void clear_exception(JSCValue* value) {
  JSCContext* ctx = jsc_value_get_context(value);
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data);

// The main frame's event dispatcher, kept on its page until the next
// document replaces it.
constexpr char kDispatcherKey[] = "selka-event-dispatcher";

JSCValue* dispatcher_of(WebKitWebPage* page) {
  return static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kDispatcherKey));
}

void dispatch_event(JSCValue* dispatcher, const char* event, const char* payload) {
  (void)adopt_ref(jsc_value_function_call(dispatcher, G_TYPE_STRING, event, G_TYPE_STRING, payload, G_TYPE_NONE));
  clear_exception(dispatcher);
}

}  // namespace

void settle(const PendingCall& call, bool ok, const char* text, bool is_json) {
  const auto result = adopt_ref(jsc_value_function_call(call.settle.get(), G_TYPE_DOUBLE, call.id, G_TYPE_BOOLEAN,
                                                         ok ? TRUE : FALSE, G_TYPE_STRING, text, G_TYPE_BOOLEAN,
                                                         is_json ? TRUE : FALSE, G_TYPE_NONE));
  clear_exception(call.settle.get());
}

void reject_with_text(const PendingCall& call, const char* text) { settle(call, false, text, false); }

void send_by_message(WebKitWebPage* page, std::string_view command, const char* kind, const char* uri, GVariant* body,
                     std::unique_ptr<PendingCall> call) {
  // Floating variants: the message takes the parameters, the parameters
  // their members. Made member by member, without a format to parse.
  GVariant* members[] = {g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, command.data(), command.size(), 1),
                         g_variant_new_string(uri ? uri : ""), g_variant_new_string(kind), body};
  GVariant* params = g_variant_new_tuple(members, G_N_ELEMENTS(members));
  WebKitUserMessage* message = webkit_user_message_new(protocol::kCallMessage, params);  // floating, sunk by the send
  // The call travels with the message; on_reply takes it back.
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call.release());
}

void hear_event(WebKitWebPage* page, const char* name, const char* payload_json) {
  if (JSCValue* dispatcher = dispatcher_of(page)) dispatch_event(dispatcher, name, payload_json);
}

namespace {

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

// The name the page called, every byte of it: a NUL and what follows it
// included, where a C string would end the name and call the command before
// it. The page API hands over well-formed text only, since the engine's
// UTF-8 ends at a lone surrogate. Empty when it is no string.
std::string command_name(JSCValue* command) {
  if (!command || !jsc_value_is_string(command)) return {};
  const BytesPtr bytes(jsc_value_to_string_as_bytes(command));
  gsize size = 0;
  const auto* data = static_cast<const char*>(bytes ? g_bytes_get_data(bytes.get(), &size) : nullptr);
  return std::string(data ? data : "", size);
}

// Sends one call to the app from the frame it was made in: over the page's
// line when it may take it, else as a message. `bytes`, when given, holds
// `body` and is shared with the message instead of copied.
void send_call(FrameBinding* binding, std::string_view command, const char* kind, std::string_view body,
               GBytes* bytes, std::unique_ptr<PendingCall> call) {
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
      l->order.wait(HeldCall{std::string(command), kind, uri, std::string(body), std::move(call)});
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
void post(JSCValue* command, const char* kind, JSCValue* body, double id, JSCValue* settle_fn, gpointer data) {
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
  send_call(static_cast<FrameBinding*>(data), command_name(command), kind,
            std::string_view(data_bytes ? data_bytes : "", size), bytes.get(), std::move(call));
}

// The same for JSON text that the page API itself wrote (no NUL in it):
// taken as UTF-8 text straight from the engine, without a value object. The
// name is the page's own, and comes whole as above.
void post_json(JSCValue* command, const char* text, double id, JSCValue* settle_fn, gpointer data) {
  if (!settle_fn || !jsc_value_is_function(settle_fn)) return;
  auto call = std::make_unique<PendingCall>(PendingCall{id, add_ref(settle_fn)});
  send_call(static_cast<FrameBinding*>(data), command_name(command), protocol::kBodyJson, text ? text : "", nullptr,
            std::move(call));
}

// Events from the app: each goes to the page API's dispatcher as two plain
// values, with no script for the engine to compile.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, protocol::kEventsMessage) != 0) return FALSE;
  JSCValue* dispatcher = dispatcher_of(page);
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
  give_line(page);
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
    if (main_frame) renew_line(page, kept.number, kept.uri, true);
    return;
  }
  auto document = std::make_shared<DocumentRecord>(DocumentRecord{++last_document, document_address(ctx.get())});
  show_document(frame, document);
  // Before anything of the new document runs, the last one's line is gone.
  if (main_frame) renew_line(page, document->number, document->uri, false);
  auto bind = [&] {
    auto* binding = new FrameBinding;
    g_weak_ref_init(&binding->page, page);
    g_weak_ref_init(&binding->frame, frame);
    binding->document = document;
    return binding;
  };
  const auto post_fn = adopt_ref(jsc_value_new_function(ctx.get(), nullptr, G_CALLBACK(post), bind(), free_binding,
                                                       G_TYPE_NONE, 5, JSC_TYPE_VALUE, G_TYPE_STRING, JSC_TYPE_VALUE,
                                                       G_TYPE_DOUBLE, JSC_TYPE_VALUE));
  const auto post_json_fn =
      adopt_ref(jsc_value_new_function(ctx.get(), nullptr, G_CALLBACK(post_json), bind(), free_binding, G_TYPE_NONE, 4,
                                       JSC_TYPE_VALUE, G_TYPE_STRING, G_TYPE_DOUBLE, JSC_TYPE_VALUE));
  const auto installer = adopt_ref(jsc_context_evaluate_with_source_uri(
      ctx.get(), kPageApiScript, -1, "selka:page-api.js", 1));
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
        ctx.get(), kForeignFrameMediaScript, -1, "selka:frame-media.js", 1));
    if (media && jsc_value_is_function(media.get()))
      (void)adopt_ref(jsc_value_function_call(media.get(), G_TYPE_NONE));
    if (jsc_context_get_exception(ctx.get())) jsc_context_clear_exception(ctx.get());
  }
}

}  // namespace
}  // namespace selka::backends::gtk::extension

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(selka::backends::gtk::extension::on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(selka::backends::gtk::extension::on_window_object_cleared), nullptr);
}
