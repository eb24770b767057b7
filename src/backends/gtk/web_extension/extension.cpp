// The web-process side of the command bridge. WebKit loads this library into
// every web process. For each frame whose window object is (re)created it
// installs the page API, bound to that frame: every call carries the URI of
// the frame that made it, so the app's permission check sees the caller's
// origin and not the top-level page's.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>

#include "backends/gtk/bridge_protocol.hpp"
#include "glib/gobject_ptr.hpp"
#include "backends/gtk/web_extension/page_api.hpp"

namespace {

namespace protocol = selka::backends::gtk::protocol;
using selka::glib::add_ref;
using selka::glib::adopt_ref;
using selka::glib::BytesPtr;
using selka::glib::ErrorPtr;
using selka::glib::ObjectRef;
using selka::glib::out_ptr;

// The frame and page a post function belongs to. Weak: a frame that is gone
// answers its late calls with an error instead of keeping the page alive.
struct FrameBinding {
  GWeakRef page;
  GWeakRef frame;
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

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  // The call handed over by post().
  const std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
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

// Sends one call to the app from the frame it was made in; `body` is a
// floating "ay" value that the call's parameters take.
void send_call(FrameBinding* binding, const char* command, const char* kind, GVariant* body,
               std::unique_ptr<PendingCall> call) {
  const auto page = adopt_ref(static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page)));
  const auto frame = adopt_ref(static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame)));
  if (!page || !frame) {
    g_variant_unref(g_variant_ref_sink(body));
    reject_with_text(*call, "the calling frame is gone");
    return;
  }
  const char* uri = webkit_frame_get_uri(frame.get());
  // Floating variants: the message takes the parameters, the parameters
  // their members. Made member by member, without a format to parse.
  GVariant* members[] = {g_variant_new_string(command ? command : ""), g_variant_new_string(uri ? uri : ""),
                         g_variant_new_string(kind), body};
  GVariant* params = g_variant_new_tuple(members, G_N_ELEMENTS(members));
  WebKitUserMessage* message = webkit_user_message_new(protocol::kCallMessage, params);  // floating, sunk by the send
  // The call travels with the message; on_reply takes it back.
  webkit_web_page_send_message_to_view(page.get(), message, nullptr, on_reply, call.release());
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
  send_call(static_cast<FrameBinding*>(data), command, kind,
            g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE), std::move(call));
}

// The same for JSON text that the page API itself wrote (no NUL in it):
// taken as UTF-8 text straight from the engine, without a value object.
void post_json(const char* command, const char* text, double id, JSCValue* settle_fn, gpointer data) {
  if (!settle_fn || !jsc_value_is_function(settle_fn)) return;
  auto call = std::make_unique<PendingCall>(PendingCall{id, add_ref(settle_fn)});
  const char* body = text ? text : "";
  send_call(static_cast<FrameBinding*>(data), command, protocol::kBodyJson,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, body, std::strlen(body), 1), std::move(call));
}

// The main frame's event dispatcher, kept on its page until the next
// document replaces it.
constexpr char kDispatcherKey[] = "selka-event-dispatcher";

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
  while (g_variant_iter_next(&iter, "(&sm&s)", &event, &payload)) {
    (void)adopt_ref(jsc_value_function_call(dispatcher, G_TYPE_STRING, event, G_TYPE_STRING, payload, G_TYPE_NONE));
    clear_exception(dispatcher);
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const auto ctx = adopt_ref(webkit_frame_get_js_context_for_script_world(frame, world));
  auto bind = [&] {
    auto* binding = new FrameBinding;
    g_weak_ref_init(&binding->page, page);
    g_weak_ref_init(&binding->frame, frame);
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
  const bool main_frame = webkit_frame_is_main_frame(frame);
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
