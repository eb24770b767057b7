// The web-process side of the command bridge. WebKit loads this library into
// every web process. For each frame whose window object is (re)created it
// installs the page API, bound to that frame: every call carries the URI of
// the frame that made it, so the app's permission check sees the caller's
// origin and not the top-level page's.
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "shell/gtk/bridge_protocol.hpp"
#include "shell/gtk/web_extension/page_api.hpp"

namespace {

namespace protocol = selka::shell::gtk::protocol;

// The frame and page a post function belongs to. Weak: a frame that is gone
// answers its late calls with an error instead of keeping the page alive.
struct FrameBinding {
  // The page and the frame the post function was made for. Weak references let either object go
  // away while the page still holds the function.
  GWeakRef page;
  GWeakRef frame;
};

// Destroy-notify of the post function; it runs when the JS function is collected.
void free_binding(gpointer data) {
  auto* b = static_cast<FrameBinding*>(data);
  g_weak_ref_clear(&b->page);
  g_weak_ref_clear(&b->frame);
  delete b;
}

// The promise callbacks of one call in flight.
struct PendingCall {
  // Strong references taken in post and released in on_reply.
  JSCValue* resolve;
  JSCValue* reject;
};

// The return value is dropped, and any exception thrown by the page's callback is cleared so it
// does not linger in the context.
void settle(JSCValue* fn, JSCValue* value) {
  JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  JSCContext* ctx = jsc_value_get_context(fn);
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
}

void reject_with_text(JSCValue* reject, const char* text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(reject), text);
  settle(reject, v);
  g_object_unref(v);
}

// Completion of one call. It decodes the "(bs)" reply, settles the promise, then drops the
// references post took.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    reject_with_text(call->reject, error ? error->message : "the app did not answer the call");
    if (error) g_error_free(error);
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kReplySignature))) {
      reject_with_text(call->reject, "the app sent a malformed answer");
    } else {
      gboolean ok = FALSE;
      const char* json = nullptr;
      g_variant_get(params, "(b&s)", &ok, &json);
      JSCContext* ctx = jsc_value_get_context(call->resolve);
      // The payload is JSON text. Text that does not parse is passed on as a plain JS string
      // instead; for example, an answer of oops (not JSON) rejects or resolves with "oops".
      JSCValue* value = jsc_value_new_from_json(ctx, json);
      if (!value || jsc_context_get_exception(ctx)) {
        if (value) g_object_unref(value);
        jsc_context_clear_exception(ctx);
        value = jsc_value_new_string(ctx, json);
      }
      // The reply's flag picks resolve or reject; error texts from the app arrive as JSON strings
      // and so reach the page as strings.
      settle(ok ? call->resolve : call->reject, value);
      g_object_unref(value);
    }
    g_object_unref(reply);
  }
  g_object_unref(call->resolve);
  g_object_unref(call->reject);
  delete call;
}

// Turns the page's argument into bytes according to kind: JSON text must be a JS string, and raw
// bytes must be a typed array. On null, *error is set and names the problem.
GBytes* body_bytes(const char* kind, JSCValue* body, const char** error) {
  if (std::strcmp(kind, protocol::kBodyJson) == 0) {
    if (!jsc_value_is_string(body)) {
      *error = "invalid arguments: expected JSON text";
      return nullptr;
    }
    return jsc_value_to_string_as_bytes(body);
  }
  if (std::strcmp(kind, protocol::kBodyBytes) == 0) {
    if (!jsc_value_is_typed_array(body)) {
      *error = "invalid arguments: expected a byte array";
      return nullptr;
    }
    gsize length = 0;
    gpointer data = jsc_value_typed_array_get_data(body, &length);
    // The byte size of the typed array is the length copied into the message.
    gsize size = jsc_value_typed_array_get_size(body);
    return g_bytes_new(data, size);
  }
  *error = "invalid arguments: unknown body kind";
  return nullptr;
}

// The native post function: (command, kind, body, resolve, reject).
void post(const char* command, const char* kind, JSCValue* body, JSCValue* resolve, JSCValue* reject,
          gpointer data) {
  auto* binding = static_cast<FrameBinding*>(data);
  // Strong references for the duration of the call; both are released at the end.
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame));
  if (!page || !frame) {
    if (page) g_object_unref(page);
    if (frame) g_object_unref(frame);
    reject_with_text(reject, "the calling frame is gone");
    return;
  }
  const char* error = nullptr;
  // A null kind becomes "", which body_bytes rejects as unknown.
  GBytes* bytes = body_bytes(kind ? kind : "", body, &error);
  if (!bytes) {
    reject_with_text(reject, error);
  } else {
    const char* uri = webkit_frame_get_uri(frame);
    GVariant* body_variant = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    // Field order follows the app side's call signature: command, frame URI, body kind, body.
    GVariant* params = g_variant_new("(sss@ay)", command ? command : "", uri ? uri : "", kind, body_variant);
    g_bytes_unref(bytes);
    WebKitUserMessage* message = webkit_user_message_new(protocol::kCallMessage, params);
    // The callbacks stay referenced until on_reply, so the promise outlives the JS call that
    // created it.
    auto* call = new PendingCall{static_cast<JSCValue*>(g_object_ref(resolve)),
                                 static_cast<JSCValue*>(g_object_ref(reject))};
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
  }
  g_object_unref(page);
  g_object_unref(frame);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // Runs for each frame every time its window object is recreated, so each new document gets a
  // fresh binding to its own frame.
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* binding = new FrameBinding;
  g_weak_ref_init(&binding->page, page);
  g_weak_ref_init(&binding->frame, frame);
  // The function owns the binding through free_binding and takes five arguments: command, kind,
  // body, resolve and reject.
  JSCValue* post_fn = jsc_value_new_function(ctx, nullptr, G_CALLBACK(post), binding, free_binding, G_TYPE_NONE,
                                             5, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                             JSC_TYPE_VALUE);
  JSCValue* installer = jsc_context_evaluate_with_source_uri(
      ctx, selka::shell::gtk::extension::kPageApiScript, -1, "selka:page-api.js", 1);
  // The page API script must evaluate to an installer function, which receives post_fn; otherwise
  // nothing is installed.
  if (installer && jsc_value_is_function(installer)) {
    JSCValue* r = jsc_value_function_call(installer, JSC_TYPE_VALUE, post_fn, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  // An exception from the script or the installer is cleared so that it does not carry over into
  // the page.
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
  if (installer) g_object_unref(installer);
  g_object_unref(post_fn);
  g_object_unref(ctx);
}

}  // namespace

// Entry point WebKit calls when it loads this library; it hooks only the default script world.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
