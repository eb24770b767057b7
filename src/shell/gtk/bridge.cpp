#include "shell/gtk/bridge.hpp"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "json/record.hpp"
#include "shell/gtk/bridge_protocol.hpp"
#include "shell/gtk/gtk_core.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "util/url.hpp"

namespace selka::shell::gtk {

namespace {

std::string json_string(std::string_view text) {
  return json::write_compact(json::Value(std::string(text)));
}

// GVariant strings must be valid UTF-8.
std::string valid_utf8(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// The route of one call's answer back to the web process. The reply must be
// sent on the main thread; a route dropped unanswered (a command that lost
// its reply) still answers, so that no page promise waits forever.
class ReplyRoute {
 public:
  ReplyRoute(std::weak_ptr<GtkCore> core, WebKitUserMessage* message)
      : core_(std::move(core)), message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ReplyRoute(const ReplyRoute&) = delete;
  ReplyRoute& operator=(const ReplyRoute&) = delete;
  ~ReplyRoute() {
    if (!done_.exchange(true)) deliver(false, json_string("the command ended without an answer"));
  }

  void answer(bool ok, std::string payload_json) {
    if (done_.exchange(true)) return;
    deliver(ok, std::move(payload_json));
  }

 private:
  void deliver(bool ok, std::string payload_json) {
    WebKitUserMessage* message = message_;
    message_ = nullptr;
    auto send = [message, ok, payload = valid_utf8(std::move(payload_json))]() {
      GVariant* params = g_variant_new("(bs)", ok, payload.c_str());
      webkit_user_message_send_reply(message, webkit_user_message_new(protocol::kCallMessage, params));
      g_object_unref(message);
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

  std::weak_ptr<GtkCore> core_;
  WebKitUserMessage* message_;
  std::atomic<bool> done_{false};
};

Reply make_reply(GtkCore& core, WebKitUserMessage* message) {
  auto route = std::make_shared<ReplyRoute>(core.weak_from_this(), message);
  return Reply([route](bool ok, std::string payload_json) { route->answer(ok, std::move(payload_json)); });
}

}  // namespace

std::string origin_of_frame(std::string_view frame_uri) {
  auto url = util::Url::parse(frame_uri);
  if (!url) return "null";
  if (url->scheme() == "blob") {
    auto inner = util::Url::parse(url->path());
    if (!inner || (inner->scheme() != "http" && inner->scheme() != "https")) return "null";
    return origin_of_frame(inner->href());
  }
  if (!url->host() || url->host()->empty()) return "null";
  std::string origin = url->scheme() + "://" + *url->host();
  if (url->port()) origin += ":" + std::to_string(*url->port());
  return origin;
}

std::string event_script(std::string_view name, const std::optional<std::string>& payload_json) {
  // The payload travels as a JS string and the page parses it, so no payload
  // text can become script.
  return fmt::format("window.{0}&&window.{0}({1},{2})", protocol::kEventEntry, json_string(name),
                     payload_json ? json_string(*payload_json) : std::string("null"));
}

bool handle_page_call(GtkCore& core, GtkWindowImpl& window, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, protocol::kCallMessage) != 0) return false;

  Reply reply = make_reply(core, message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kCallSignature))) {
    reply.reject("malformed page call");
    return true;
  }
  const char* command = nullptr;
  const char* frame_uri = nullptr;
  const char* kind = nullptr;
  GVariant* body = nullptr;
  g_variant_get(params, "(&s&s&s@ay)", &command, &frame_uri, &kind, &body);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(body, &size, 1));

  CommandCall call;
  call.command = command;
  call.window_label = window.label();
  call.webview_label = window.label();
  call.origin = origin_of_frame(frame_uri);
  call.reply = reply;
  call.app = core.shared_from_this();

  // The body is read before the check so that the check sees the call as it
  // is, but a refusal wins over any complaint about the body.
  std::optional<std::string> body_error;
  if (size > protocol::kMaxBodyBytes) {
    body_error = fmt::format("the arguments of command `{}` are too large: {} bytes, at most {} bytes are accepted",
                             call.command, size, protocol::kMaxBodyBytes);
  } else if (std::strcmp(kind, protocol::kBodyBytes) == 0) {
    call.bytes.emplace(data, data + size);
  } else if (std::strcmp(kind, protocol::kBodyJson) != 0) {
    body_error = fmt::format("invalid arguments for command `{}`: unknown body kind", call.command);
  } else if (auto parsed = json::parse(std::string_view(data, size)); !parsed) {
    body_error = fmt::format("invalid JSON in the arguments of command `{}`: {}", call.command, parsed.error());
  } else {
    call.args = std::make_shared<const json::Value>(std::move(*parsed));
  }
  g_variant_unref(body);

  const AppDefinition& def = core.definition();
  if (def.check_command) {
    if (auto refusal = def.check_command(call)) {
      reply.reject(*refusal);
      return true;
    }
  }
  if (body_error) {
    reply.reject(*body_error);
    return true;
  }
  std::string command_name = call.command;
  try {
    if (!def.dispatch_command || !def.dispatch_command(std::move(call)))
      reply.reject(fmt::format("Command {} not found", command_name));
  } catch (const std::exception& e) {
    reply.reject(e.what());
  }
  return true;
}

}  // namespace selka::shell::gtk
