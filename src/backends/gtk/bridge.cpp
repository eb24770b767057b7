#include "backends/gtk/bridge.hpp"

#include <cstring>
#include <memory>
#include <utility>

#include "backends/gtk/bridge_protocol.hpp"
#include "glib/gobject_ptr.hpp"
#include "backends/gtk/gtk_core.hpp"
#include "backends/gtk/gtk_window.hpp"
#include "shell/page_call.hpp"
#include "util/url.hpp"

namespace selka::backends::gtk {

namespace {

// The route of one call's answer back to the web process. The reply must be
// sent on the main thread, from whichever thread the command answers on.
class ReplyRoute {
 public:
  ReplyRoute(std::weak_ptr<GtkCore> core, std::weak_ptr<GtkWindowImpl> window, WebKitUserMessage* message)
      : core_(std::move(core)), window_(std::move(window)), message_(glib::add_ref(message)) {}

  void deliver(bool ok, std::string payload_json) {
    // The reference goes to the send below and is given back there, on the
    // main thread: a task that never runs leaves it to the ending process.
    WebKitUserMessage* message = message_.release();
    if (!message) return;
    auto send = [window = window_, message, ok, payload = valid_utf8(std::move(payload_json))]() {
      const auto owned = glib::adopt_ref(message);
      // Events sent to the calling page before the answer reach it before
      // the answer.
      if (auto w = window.lock()) w->flush_events();
      // Floating: the reply takes the parameters, and the send the reply.
      GVariant* params = g_variant_new("(bs)", ok, payload.c_str());
      webkit_user_message_send_reply(message, webkit_user_message_new(protocol::kCallMessage, params));
    };
    auto core = core_.lock();
    if (core && core->queue().on_main_thread()) {
      send();
      return;
    }
    // After the loop has ended nobody can send it; the process is ending and
    // the message is left to it (WebKit objects are not released off-main).
    if (core) core->queue().post(std::move(send));
  }

 private:
  std::weak_ptr<GtkCore> core_;
  std::weak_ptr<GtkWindowImpl> window_;
  glib::ObjectRef<WebKitUserMessage> message_;  // until delivered; always_answered delivers once
};

// The pipeline's reply: answered once, a dropped reply included.
shell::Reply make_reply(GtkCore& core, GtkWindowImpl& window, WebKitUserMessage* message) {
  auto route = std::make_shared<ReplyRoute>(std::weak_ptr<GtkCore>(core.self()),
                                            std::static_pointer_cast<GtkWindowImpl>(window.shared_from_this()), message);
  return shell::always_answered([route](bool ok, std::string payload_json) { route->deliver(ok, std::move(payload_json)); });
}

}  // namespace

std::string valid_utf8(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  const glib::CharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return std::string(fixed.get());
}

WebKitUserMessage* events_message(std::vector<PageEvent> events) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE(protocol::kEventsSignature));
  for (auto& e : events) {
    const std::string name = valid_utf8(std::move(e.name));
    const std::optional<std::string> payload =
        e.payload_json ? std::optional(valid_utf8(std::move(*e.payload_json))) : std::nullopt;
    g_variant_builder_add(&builder, "(sms)", name.c_str(), payload ? payload->c_str() : nullptr);
  }
  return webkit_user_message_new(protocol::kEventsMessage, g_variant_builder_end(&builder));
}

bool handle_page_call(GtkCore& core, GtkWindowImpl& window, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, protocol::kCallMessage) != 0) return false;

  shell::Reply reply = make_reply(core, window, message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kCallSignature))) {
    reply.reject("malformed page call");
    return true;
  }
  GVariant* command_out = nullptr;
  const char* document_uri = nullptr;
  const char* kind = nullptr;
  GVariant* body_out = nullptr;
  g_variant_get(params, "(@ay&s&s@ay)", &command_out, &document_uri, &kind, &body_out);
  const glib::VariantPtr command(command_out);
  const glib::VariantPtr body(body_out);
  gsize command_size = 0;
  const auto* command_data = static_cast<const char*>(g_variant_get_fixed_array(command.get(), &command_size, 1));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(body.get(), &size, 1));

  shell::PageCallInput input;
  input.command.assign(command_data ? command_data : "", command_size);
  input.kind = std::strcmp(kind, protocol::kBodyJson) == 0    ? shell::BodyKind::Json
               : std::strcmp(kind, protocol::kBodyBytes) == 0 ? shell::BodyKind::Bytes
                                                              : shell::BodyKind::Unknown;
  input.body = std::string_view(data ? data : "", size);
  input.window_label = window.label();
  input.webview_label = window.label();
  input.origin = util::origin_of(document_uri);
  shell::run_page_call(core.definition(), core.shared_from_this(), input, std::move(reply));
  return true;
}

}  // namespace selka::backends::gtk
