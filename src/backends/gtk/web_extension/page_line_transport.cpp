#include "backends/gtk/web_extension/page_line_transport.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include "backends/gtk/bridge_protocol.hpp"
#include "backends/gtk/line_protocol.hpp"

namespace selka::backends::gtk::extension {
namespace {

constexpr char kLineKey[] = "selka-line";
// Larger bodies take the message way, which gives the same answers.
constexpr std::size_t kLineBodyLimit = 1024 * 1024;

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
    hear_event(l.page, event->name.c_str(), event->payload_json.c_str());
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
  const auto page = glib::adopt_ref(static_cast<WebKitWebPage*>(g_weak_ref_get(&ask->page)));
  g_weak_ref_clear(&ask->page);
  const auto reply =
      glib::adopt_ref(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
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

}  // namespace

bool Line::takes(std::string_view command, const char* kind, std::size_t body_size) const {
  return open() && std::find(commands.begin(), commands.end(), command) != commands.end() &&
         std::strcmp(kind, protocol::kBodyJson) == 0 && body_size <= kLineBodyLimit;
}

void Line::drop(bool reject_calls, guint from) {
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

void Line::send_released(std::vector<HeldCall> calls) {
  for (HeldCall& h : calls) {
    h.call->counted_for = order.document();
    send_by_message(page, h.command, h.kind.c_str(), h.uri.c_str(),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, h.body.data(), h.body.size(), 1),
                    std::move(h.call));
  }
}

void give_line(WebKitWebPage* page) {
  auto* l = new Line;
  l->page = page;
  g_object_set_data_full(G_OBJECT(page), kLineKey, l, [](gpointer data) {
    auto* l = static_cast<Line*>(data);
    l->order.forget_waiting();  // the page is going: nothing can be sent for it
    l->drop(false);
    delete l;
  });
}

Line* line_of(WebKitWebPage* page) { return static_cast<Line*>(g_object_get_data(G_OBJECT(page), kLineKey)); }

void renew_line(WebKitWebPage* page, Document document, const std::string& uri, bool same) {
  Line* l = line_of(page);
  if (!l) return;
  l->drop(same);
  l->order.serve(document);
  auto* ask = new LineAsk;
  g_weak_ref_init(&ask->page, page);
  ask->document = document;
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(line::kLineMessage, g_variant_new("(s)", uri.c_str())), nullptr, on_line_reply,
      ask);
}

bool send_over_line(Line& l, std::string_view command, std::string_view body, std::unique_ptr<PendingCall>& call) {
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

}  // namespace selka::backends::gtk::extension
