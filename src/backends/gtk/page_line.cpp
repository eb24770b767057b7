#include "backends/gtk/page_line.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backends/gtk/bridge.hpp"
#include "backends/gtk/gtk_core.hpp"
#include "backends/gtk/gtk_window.hpp"
#include "backends/gtk/line_protocol.hpp"
#include "glib/gobject_ptr.hpp"
#include "runtime/runtime.hpp"
#include "shell/page_call.hpp"
#include "util/url.hpp"

namespace selka::backends::gtk {

namespace {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

// One document's line. Sends come from any thread and go straight into the
// socket while it has room; what does not fit waits, in order, for the lane
// to write it. Reads, the page's calls and the socket's end happen on the
// lane.
class SocketLine final : public shell::PageLine, public std::enable_shared_from_this<SocketLine> {
 public:
  SocketLine(std::weak_ptr<GtkCore> core, std::string label, std::string origin, asio::io_context& lane, int fd)
      : core_(std::move(core)), label_(std::move(label)), origin_(std::move(origin)), socket_(lane) {
    boost::system::error_code ec;
    socket_.assign(stream(), fd, ec);
    if (ec) {
      ::close(fd);
      closed_ = true;
    }
  }

  const std::string& origin() const override { return origin_; }

  bool send_event(std::string_view name, std::string_view payload_json) override {
    std::string frame = line::event_frame(valid_utf8(std::string(name)), valid_utf8(std::string(payload_json)));
    if (!line::fits(frame)) return false;
    return send(std::move(frame));
  }

  void close() override {
    std::lock_guard lock(out_m_);
    if (!closed_) end_sending();
  }

  void start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  bool send(std::string frame) {
    std::lock_guard lock(out_m_);
    if (closed_) return false;
    if (!out_.empty()) {
      if (out_.size() + frame.size() > kLineWaitingLimit) {
        // The document stopped reading: the line is no use to it any more.
        end_sending();
        return false;
      }
      out_ += frame;
      return true;
    }
    std::size_t done = 0;
    if (!write_some(frame, done)) return false;
    if (done < frame.size()) {
      out_.assign(frame, done);
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->wait_writable(); });
    }
    return true;
  }

  // Under out_m_. The socket keeps its descriptor until the lane closes it,
  // under out_m_ too: the pending read ends, which ends the line, and no
  // send can reach a number the system has given to another.
  void end_sending() {
    closed_ = true;
    out_ = std::string();
    boost::system::error_code ec;
    socket_.shutdown(stream::socket::shutdown_both, ec);
  }

  // Under out_m_, on any thread: straight into the socket's descriptor,
  // without a wait (the socket's own operations belong to the lane). False
  // when the other end is gone; `done` counts what left.
  bool write_some(std::string_view bytes, std::size_t& done) {
    while (done < bytes.size()) {
      const ssize_t n = ::send(socket_.native_handle(), bytes.data() + done, bytes.size() - done,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
      } else {
        end_sending();
        return false;
      }
    }
    return true;
  }

  // Lane.
  void wait_writable() {
    socket_.async_wait(stream::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
      std::lock_guard lock(self->out_m_);
      if (ec || self->closed_ || self->out_.empty()) return;
      std::size_t done = 0;
      if (!self->write_some(self->out_, done)) return;
      self->out_.erase(0, done);
      if (!self->out_.empty()) {
        // Under the lock the lane is ours: no other thread starts a wait.
        asio::post(self->socket_.get_executor(), [self] { self->wait_writable(); });
      }
    });
  }

  // Lane.
  void read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec,
                                                                              std::size_t n) {
      if (!ec) {
        self->in_.append(self->chunk_.data(), n);
        if (self->take_frames()) {
          self->read();
          return;
        }
      }
      self->end();
    });
  }

  // Lane. False when the other side broke the protocol (a page sends calls
  // only).
  bool take_frames() {
    std::size_t used = 0;
    bool whole = true;
    for (;;) {
      line::Taken t = line::take_frame(std::string_view(in_).substr(used));
      if (t.state == line::Taken::State::Incomplete) break;
      auto* call = std::get_if<line::Call>(&t.frame);
      if (t.state == line::Taken::State::Broken || !call) {
        whole = false;
        break;
      }
      used += t.used;
      on_call(std::move(*call));
    }
    in_.erase(0, used);
    return whole;
  }

  // Lane: the same pipeline as a call by message, run here.
  void on_call(line::Call call) {
    auto core = core_.lock();
    if (!core) return;
    std::weak_ptr<SocketLine> weak = weak_from_this();
    shell::Reply reply = shell::always_answered([weak, number = call.number](bool ok, std::string payload_json) {
      if (auto self = weak.lock()) (void)self->send(line::reply_frame(number, ok, valid_utf8(std::move(payload_json))));
    });
    const auto& allowed = core->definition().line_commands;
    if (std::find(allowed.begin(), allowed.end(), call.command) == allowed.end()) {
      reply.reject(fmt::format("command `{}` cannot be called over a page line", call.command));
      return;
    }
    shell::PageCallInput input;
    input.command = std::move(call.command);
    input.kind = shell::BodyKind::Json;
    input.body = call.body_json;
    input.window_label = label_;
    input.webview_label = label_;
    input.origin = origin_;
    shell::run_page_call(core->definition(), core->shared_from_this(), input, std::move(reply));
  }

  // Lane: the other side went away, broke the protocol, or close() was called.
  void end() {
    {
      std::lock_guard lock(out_m_);
      closed_ = true;
      out_.clear();
      boost::system::error_code ec;
      socket_.close(ec);
    }
    if (auto core = core_.lock()) core->close_page_line(label_, *this);
  }

  std::weak_ptr<GtkCore> core_;
  const std::string label_;
  const std::string origin_;
  stream::socket socket_;  // the line's descriptor: closed on the lane, under out_m_
  std::array<char, 16 * 1024> chunk_{};
  std::string in_;  // lane only
  std::mutex out_m_;
  bool closed_ = false;  // under out_m_
  std::string out_;      // under out_m_: what waits for room, in order
};

void reply_without_line(WebKitUserMessage* message) {
  GVariant* none = g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0);
  webkit_user_message_send_reply(message, webkit_user_message_new(line::kLineMessage, g_variant_new_tuple(&none, 1)));
}

// Whether a document of `origin` in window `label` may call any of the line's
// commands: a line for a document that may call none would carry nothing.
bool may_call_any(const shell::AppDefinition& def, const std::string& label, const std::string& origin) {
  if (!def.check_command) return !def.line_commands.empty();
  return std::ranges::any_of(def.line_commands, [&](const std::string& command) {
    shell::CommandCall call;
    call.command = command;
    call.window_label = label;
    call.webview_label = label;
    call.origin = origin;
    return !def.check_command(call).has_value();
  });
}

}  // namespace

std::shared_ptr<shell::PageLine> open_page_line(std::weak_ptr<GtkCore> core, std::string label, std::string origin,
                                                boost::asio::io_context& lane, int fd) {
  auto line = std::make_shared<SocketLine>(std::move(core), std::move(label), std::move(origin), lane, fd);
  line->start();
  return line;
}

bool handle_line_request(GtkCore& core, GtkWindowImpl& window, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, line::kLineMessage) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* view_uri = window.web_view() ? webkit_web_view_get_uri(window.web_view()) : nullptr;
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(line::kLineRequestSignature)) || !view_uri) {
    reply_without_line(message);
    return true;
  }
  const char* document_uri = nullptr;
  g_variant_get(params, "(&s)", &document_uri);
  // The window may already be on its way to another address: the line is
  // only for the document the window shows, which the request names.
  const std::string origin = util::origin_of(document_uri);
  if (std::strcmp(document_uri, view_uri) != 0 || !may_call_any(core.definition(), window.label(), origin)) {
    reply_without_line(message);
    return true;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    reply_without_line(message);
    return true;
  }
  const glib::ObjectRef<GUnixFDList> fds = glib::adopt_ref(g_unix_fd_list_new());
  const int appended = g_unix_fd_list_append(fds.get(), pair[1], nullptr);
  ::close(pair[1]);
  if (appended < 0) {
    ::close(pair[0]);
    reply_without_line(message);
    return true;
  }
  core.set_page_line(window.label(),
                     open_page_line(std::weak_ptr<GtkCore>(core.self()), window.label(), origin, runtime::lane(), pair[0]));

  std::vector<GVariant*> names;
  for (const auto& command : core.definition().line_commands) names.push_back(g_variant_new_string(command.c_str()));
  GVariant* list = g_variant_new_array(G_VARIANT_TYPE_STRING, names.data(), names.size());
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list(line::kLineMessage, g_variant_new_tuple(&list, 1), fds.get()));
  return true;
}

}  // namespace selka::backends::gtk
